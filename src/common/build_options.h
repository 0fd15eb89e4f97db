#pragma once

#include <string_view>

namespace orvendal {

// Fixed at build time, one definition per executable; nothing at run time
// changes them. A relative path is taken from the working directory.
extern const std::string_view kConfigFilePath;
extern const std::string_view kUsersFilePath;
// The account files a mailbox owner's groups are looked up in.
extern const std::string_view kPasswdFilePath;
extern const std::string_view kGroupFilePath;
extern const bool kPausesEnabled;
// Off only in a benchmark build that measures what confinement costs.
extern const bool kConfinementEnabled;
// The shortest idle limit a session accepts, in seconds: 600 in the shipped
// server; test servers lower it to see the limit at work.
extern const int kIdleTimeoutMinimum;

}  // namespace orvendal
