#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/login_transcript.h"
#include "support/sandbox.h"

namespace orvendal::testing {

// Answers and log lines that many session tests expect (more of them, and
// ExpectTranscripts, are in login_transcript.h).
inline constexpr std::string_view kNope = "-ERR Nope, that doesn't work.\r\n";
inline constexpr std::string_view kNopeForPass = "-ERR Nope, that doesn't work. What about a PASS now?\r\n";
inline constexpr std::string_view kTellMore = "+OK Tell me more.\r\n";
inline constexpr std::string_view kBye = "+OK See you later!\r\n";
inline constexpr std::string_view kLastAnswer = "-ERR The LAST command is obsolete. Go get a modern POP3 client!\r\n";
inline const std::string kQuitLog = "Quit command received";

// One session in a login sandbox (the default configuration followed by
// extra_config) with the given environment, fed the whole input: checks the
// answers after the greeting, the log messages and a clean exit.
void ExpectSession(std::string_view input, std::string_view answers, const std::vector<std::string>& log,
                   std::string_view extra_config = {}, const Environment& environment = {});

// The concatenation of response texts.
std::string Joined(std::initializer_list<std::string_view> parts);

}  // namespace orvendal::testing
