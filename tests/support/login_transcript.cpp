/*
 * Plays scripted sessions against the server, each in a fresh sandbox, and compares the answers,
 * the log and what is left behind. The greeting holds a changing timestamp, so it is checked by
 * pattern and cut off before the rest is compared.
 */
#include "support/login_transcript.h"

#include "mailbox/host_identity.h"
#include "mailbox/lock_file_content.h"

#include <gtest/gtest.h>

#include <regex>

namespace orvendal::testing {

void PrepareLoginSandbox(const Sandbox& sandbox, std::string_view extra_config) {
  // The extra lines come last, so that they can override a default for the same key.
  sandbox.WriteConfig(std::string(Sandbox::kDefaultConfig) + std::string(extra_config));
  sandbox.WriteUsers(kLoginUsers);
  sandbox.MakeMailbox("alice");
  sandbox.MakeMailbox("bob");
}

std::string GreetingTimestamp(std::string_view greeting_line) {
  static const std::regex pattern(R"(^\+OK Welcome to this Orvendal server! (<[0-9]+\.[0-9.e+]+@Orvendal>)\r\n$)");
  // The match keeps iterators into this string, so it must stay alive until the timestamp is
  // copied out.
  const std::string line(greeting_line);
  std::smatch match;
  if (!std::regex_match(line, match, pattern)) {
    ADD_FAILURE() << "not a greeting: " << Visible(line);
    return {};
  }
  return match[1].str();
}

std::string AfterGreeting(std::string_view output) {
  const std::size_t end = output.find("\r\n");
  if (end == std::string_view::npos) {
    ADD_FAILURE() << "no greeting in: " << Visible(output);
    return std::string(output);
  }
  (void)GreetingTimestamp(output.substr(0, end + 2));
  return std::string(output.substr(end + 2));
}

void ExpectTranscripts(const std::vector<Transcript>& transcripts) {
  for (const Transcript& t : transcripts) {
    SCOPED_TRACE(t.label);
    Sandbox sandbox;
    PrepareLoginSandbox(sandbox, t.extra_config);
    const ServerRun run = RunServer(sandbox, t.input);
    EXPECT_EQ(AfterGreeting(run.output), t.answers) << Visible(run.output);
    EXPECT_EQ(sandbox.LogMessages(), t.log);
    ExpectCleanExit(run);
    // No transcript may leave alice's mailbox locked, however its session ended.
    EXPECT_FALSE(sandbox.Exists("mail/alice/lockfile"));
  }
}

std::string LockFileOf(pid_t pid) { return FormatLockFile(static_cast<long>(pid), ReadHostIdentity()); }

}  // namespace orvendal::testing
