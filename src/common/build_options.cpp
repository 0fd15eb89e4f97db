#include "common/build_options.h"

namespace orvendal {

const std::string_view kConfigFilePath = ORVENDAL_CONFIG_FILE;
const std::string_view kUsersFilePath = ORVENDAL_USERS_FILE;
const bool kPausesEnabled = ORVENDAL_PAUSES;
const int kIdleTimeoutMinimum = ORVENDAL_IDLE_MINIMUM;

}  // namespace orvendal
