#pragma once

#include <string_view>

namespace orvendal {

// Fixed at build time, one definition per executable; nothing at run time
// changes them. A relative path is taken from the working directory.
extern const std::string_view kConfigFilePath;
extern const std::string_view kUsersFilePath;
extern const bool kPausesEnabled;
// Off only in a benchmark build that measures what confinement costs.
extern const bool kConfinementEnabled;

}  // namespace orvendal
