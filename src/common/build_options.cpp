/*
 * Turns build macros into the constants the program reads. Confinement defaults to on; the other
 * values have no default here.
 */
#include "common/build_options.h"

#ifndef ORVENDAL_CONFINEMENT
#define ORVENDAL_CONFINEMENT true
#endif

namespace orvendal {

const std::string_view kConfigFilePath = ORVENDAL_CONFIG_FILE;
const std::string_view kUsersFilePath = ORVENDAL_USERS_FILE;
const bool kPausesEnabled = ORVENDAL_PAUSES;
const bool kConfinementEnabled = ORVENDAL_CONFINEMENT;
const int kIdleTimeoutMinimum = ORVENDAL_IDLE_MINIMUM;

}  // namespace orvendal
