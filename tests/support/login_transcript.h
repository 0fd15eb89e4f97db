#pragma once

#include <string>
#include <string_view>

#include "support/sandbox.h"

namespace orvendal::testing {

// The user table of the login tests and the lines that log each of them in.
inline constexpr std::string_view kLoginUsers = "alice secret\nbob hunter2\n";
inline constexpr std::string_view kAlicePassLogin = "USER alice\r\nPASS secret\r\n";

// A sandbox with kLoginUsers, a mailbox for alice and bob, and the default
// configuration followed by extra_config.
void PrepareLoginSandbox(const Sandbox& sandbox, std::string_view extra_config = {});

// The APOP timestamp of a greeting line, angle brackets included; fails the
// test when the line is no greeting.
std::string GreetingTimestamp(std::string_view greeting_line);

// The output after the greeting line, which must be well formed.
std::string AfterGreeting(std::string_view output);

}  // namespace orvendal::testing
