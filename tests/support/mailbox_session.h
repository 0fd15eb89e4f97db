#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/sandbox.h"

namespace orvendal::testing {

inline constexpr std::string_view kLoggedIn = "+OK Tell me more.\r\n+OK Authentication passed.\r\n";
inline constexpr std::string_view kAliceLoginLog = "Successfull (clear-text) authentication for user alice";

// Writes alice's messages into new/ so that contents[i] is listed as message
// i + 1, whatever order the file system lists names in. Returns the file
// names in message order.
std::vector<std::string> WriteMessages(const Sandbox& sandbox, const std::vector<std::string>& contents);

// The text with every "{n}" replaced by the file name of message n.
std::string WithNames(std::string_view text, const std::vector<std::string>& names);

// What the server said after alice's USER/PASS login, which must have passed.
std::string AfterLogin(std::string_view output);

// A session of alice after her login, without QUIT: the requests and what
// the server must answer to them, "{n}" standing for message n's file name.
struct MailboxTranscript {
  const char* label;
  std::string requests;
  std::string answers;
};

// Runs each transcript in a fresh sandbox whose new/ holds contents as
// messages 1, 2, ... and checks the answers, a clean exit, every file
// untouched (marks are lost without QUIT) and the lock released.
void ExpectMailboxTranscripts(const std::vector<std::string>& contents,
                              const std::vector<MailboxTranscript>& transcripts);

}  // namespace orvendal::testing
