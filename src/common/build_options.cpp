#include "common/build_options.h"

#ifndef ORVENDAL_PASSWD_FILE
#define ORVENDAL_PASSWD_FILE "/etc/passwd"
#endif
#ifndef ORVENDAL_GROUP_FILE
#define ORVENDAL_GROUP_FILE "/etc/group"
#endif
#ifndef ORVENDAL_CONFINEMENT
#define ORVENDAL_CONFINEMENT true
#endif

namespace orvendal {

const std::string_view kConfigFilePath = ORVENDAL_CONFIG_FILE;
const std::string_view kUsersFilePath = ORVENDAL_USERS_FILE;
const std::string_view kPasswdFilePath = ORVENDAL_PASSWD_FILE;
const std::string_view kGroupFilePath = ORVENDAL_GROUP_FILE;
const bool kPausesEnabled = ORVENDAL_PAUSES;
const bool kConfinementEnabled = ORVENDAL_CONFINEMENT;
const int kIdleTimeoutMinimum = ORVENDAL_IDLE_MINIMUM;

}  // namespace orvendal
