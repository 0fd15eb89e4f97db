#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/sandbox.h"

namespace orvendal::testing {

// The user table of the login tests and the lines that log each of them in.
inline constexpr std::string_view kLoginUsers = "alice secret\nbob hunter2\n";
inline constexpr std::string_view kAlicePassLogin = "USER alice\r\nPASS secret\r\n";

// A sandbox with kLoginUsers, a mailbox for alice and bob, and the default
// configuration followed by extra_config.
void PrepareLoginSandbox(const Sandbox& sandbox, std::string_view extra_config = {});

// The lock file that a server of this host with the given PID writes.
std::string LockFileOf(pid_t pid);

// The APOP timestamp of a greeting line, angle brackets included; fails the
// test when the line is no greeting.
std::string GreetingTimestamp(std::string_view greeting_line);

// The output after the greeting line, which must be well formed.
std::string AfterGreeting(std::string_view output);

// Responses every login test names.
inline constexpr std::string_view kAuthFailed =
    "-ERR [AUTH] Authentication failed. Check carefully your login and password...\r\n";
inline constexpr std::string_view kAuthPassed = "+OK Authentication passed.\r\n";
inline constexpr std::string_view kDecoyEntered = "+OK Authentication OK.\r\n";

// Log lines of every session: its start, and the end of its input.
inline const std::string kConnectedLog = "Connection received.";
inline const std::string kClosedLog = "Connection closed by the client.";

// One session: its whole input (then closed), its answers after the
// greeting and the message parts of its log lines.
struct Transcript {
  const char* label;
  std::string_view extra_config;
  std::string input;
  std::string answers;
  std::vector<std::string> log;
};

// Runs each transcript in a fresh login sandbox and checks answers, log,
// a clean exit and that no lock is left behind.
void ExpectTranscripts(const std::vector<Transcript>& transcripts);

}  // namespace orvendal::testing
