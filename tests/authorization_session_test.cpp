#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "auth/md5.h"
#include "support/login_transcript.h"
#include "support/sandbox.h"

namespace orvendal::testing {
namespace {

constexpr std::string_view kFailed = "-ERR [AUTH] Authentication failed. Check carefully your login and password...\r\n";
constexpr std::string_view kPassed = "+OK Authentication passed.\r\n";
constexpr std::string_view kConnected = "Connection received.";
constexpr std::string_view kClosed = "Connection closed by the client.";

struct Transcript {
  const char* label;
  std::string_view extra_config;
  std::string input;
  std::string answers;  // everything after the greeting
  std::vector<std::string> log;
};

void ExpectTranscripts(const std::vector<Transcript>& transcripts) {
  for (const Transcript& t : transcripts) {
    SCOPED_TRACE(t.label);
    Sandbox sandbox;
    PrepareLoginSandbox(sandbox, t.extra_config);
    const ServerRun run = RunServer(sandbox, t.input);
    EXPECT_EQ(AfterGreeting(run.output), t.answers) << Visible(run.output);
    EXPECT_EQ(sandbox.LogMessages(), t.log);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_FALSE(run.timed_out);
    // Every session here ends without holding the lock.
    EXPECT_FALSE(sandbox.Exists("mail/alice/lockfile"));
  }
}

TEST(UserAndPass, CheckTheirArgumentsInOrder) {
  // FAKEBOXTRAP 1: a counted failure would lead into the decoy mailbox.
  ExpectTranscripts({
      {"USER alone", "FAKEBOXTRAP=1\n", "USER\r\n", "-ERR Missing argument!\r\n", {std::string(kConnected), std::string(kClosed)}},
      {"USER and a blank", "FAKEBOXTRAP=1\n", "USER \r\n", "-ERR Missing argument!\r\n", {std::string(kConnected), std::string(kClosed)}},
      {"USER, two blanks, a name", "", "USER  alice\r\n", "-ERR Missing argument!\r\n", {std::string(kConnected), std::string(kClosed)}},
      {"USER with two names", "", "USER alice bob\r\n", "-ERR Too many arguments!\r\n", {std::string(kConnected), std::string(kClosed)}},
      {"PASS alone", "FAKEBOXTRAP=1\n", "USER alice\r\nPASS\r\nPASS secret\r\n",
       "+OK Tell me more.\r\n-ERR Missing argument!\r\n" + std::string(kPassed),
       {std::string(kConnected), "Successfull (clear-text) authentication for user alice", std::string(kClosed)}},
      {"PASS with a blank inside", "FAKEBOXTRAP=1\n", "USER alice\r\nPASS sec ret\r\nPASS secret\r\n",
       "+OK Tell me more.\r\n-ERR Too many arguments!\r\n" + std::string(kPassed),
       {std::string(kConnected), "Successfull (clear-text) authentication for user alice", std::string(kClosed)}},
      {"PASS, two blanks, a word: field 3 first", "FAKEBOXTRAP=1\n", "USER alice\r\nPASS  secret\r\n",
       "+OK Tell me more.\r\n-ERR Too many arguments!\r\n", {std::string(kConnected), std::string(kClosed)}},
  });
}

TEST(UserAndPass, LogInAndFail) {
  ExpectTranscripts({
      {"trailing blank after the name", "", "USER alice \r\npass secret\n",
       "+OK Tell me more.\r\n" + std::string(kPassed),
       {std::string(kConnected), "Successfull (clear-text) authentication for user alice", std::string(kClosed)}},
      {"second USER keeps the first name", "", "USER alice\r\nUSER bob\r\nPASS secret\r\n",
       "+OK Tell me more.\r\n-ERR Nope, that doesn't work. What about a PASS now?\r\n" + std::string(kPassed),
       {std::string(kConnected), "Successfull (clear-text) authentication for user alice", std::string(kClosed)}},
      {"wrong password, then PASS again in Start", "", "User alice\r\nPASS Secret\r\nPASS secret\r\n",
       "+OK Tell me more.\r\n" + std::string(kFailed) + "-ERR Nope, that doesn't work.\r\n",
       {std::string(kConnected), "Clear-text auth failed for user alice.", std::string(kClosed)}},
      {"unknown user", "", "USER carol\r\nPASS secret\r\n", "+OK Tell me more.\r\n" + std::string(kFailed),
       {std::string(kConnected), "Clear-text auth failed for user carol.", std::string(kClosed)}},
      {"name in another case", "", "USER Alice\r\nPASS secret\r\n", "+OK Tell me more.\r\n" + std::string(kFailed),
       {std::string(kConnected), "Clear-text auth failed for user Alice.", std::string(kClosed)}},
      {"a failure does not stop a later login", "", "USER alice\r\nPASS x\r\nUSER bob\r\nPASS hunter2\r\n",
       "+OK Tell me more.\r\n" + std::string(kFailed) + "+OK Tell me more.\r\n" + std::string(kPassed),
       {std::string(kConnected), "Clear-text auth failed for user alice.",
        "Successfull (clear-text) authentication for user bob", std::string(kClosed)}},
  });
}

TEST(AuthorizationState, AnswersTheOtherCommands) {
  const std::string nope = "-ERR Nope, that doesn't work.\r\n";
  const std::string nope_pass = "-ERR Nope, that doesn't work. What about a PASS now?\r\n";
  const std::string last = "-ERR The LAST command is obsolete. Go get a modern POP3 client!\r\n";
  const std::string see_you = "+OK See you later!\r\n";
  ExpectTranscripts({
      {"Start: other words", "", "NOOP\r\nSTAT\r\nLIST\r\nPASS secret\r\n\r\nLAST\r\n",
       nope + nope + nope + nope + nope + last, {std::string(kConnected), std::string(kClosed)}},
      {"UserGiven: other words", "", "USER alice\r\nAPOP alice x\r\nAUTH\r\nNOOP\r\n\r\nlast\r\n",
       "+OK Tell me more.\r\n" + nope_pass + nope_pass + nope_pass + nope_pass + last,
       {std::string(kConnected), std::string(kClosed)}},
      {"QUIT in Start", "", "QUIT now\r\nUSER alice\r\n", see_you, {std::string(kConnected), "Quit command received"}},
      {"QUIT in UserGiven", "", "USER alice\r\nquit\r\n", "+OK Tell me more.\r\n" + see_you,
       {std::string(kConnected), "Quit command received"}},
  });
}

TEST(Apop, ChecksItsArgumentsAndTheDigest) {
  ExpectTranscripts({
      {"APOP with a name only", "FAKEBOXTRAP=1\n", "APOP alice\r\n", "-ERR Missing argument!\r\n",
       {std::string(kConnected), std::string(kClosed)}},
      {"APOP alone", "FAKEBOXTRAP=1\n", "APOP\r\n", "-ERR Missing argument!\r\n",
       {std::string(kConnected), std::string(kClosed)}},
      {"APOP with three words", "FAKEBOXTRAP=1\n", "APOP alice 0123 more\r\n", "-ERR Too many arguments!\r\n",
       {std::string(kConnected), std::string(kClosed)}},
      {"APOP, two blanks: empty name", "", "APOP  d41d8cd98f00b204e9800998ecf8427e\r\n", std::string(kFailed),
       {std::string(kConnected), "APOP auth failed for user .", std::string(kClosed)}},
      {"APOP with a wrong digest", "", "apop alice d41d8cd98f00b204e9800998ecf8427e\r\n", std::string(kFailed),
       {std::string(kConnected), "APOP auth failed for user alice.", std::string(kClosed)}},
  });
}

// The digest covers the timestamp of this very greeting.
TEST(Apop, LogsInWithTheGreetingsDigestInLowerCaseOnly) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox);
  ServerProcess server(sandbox);
  const std::string timestamp = GreetingTimestamp(server.ReadUntil("\r\n"));
  const std::string digest = Md5Hex(timestamp + "secret");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, digest);

  server.Send("APOP alice " + upper + "\r\n");
  EXPECT_EQ(server.ReadUntil("\r\n"), kFailed);
  server.Send("APOP alice " + digest + "\r\n");
  EXPECT_EQ(server.ReadUntil("\r\n"), kPassed);
  EXPECT_EQ(sandbox.Read("mail/alice/lockfile"), " " + std::to_string(server.Pid()) + "\n");
  const ServerRun run = server.Finish();
  EXPECT_EQ(AfterGreeting(run.output), std::string(kFailed) + std::string(kPassed));
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(sandbox.LogMessages(),
            (std::vector<std::string>{std::string(kConnected), "APOP auth failed for user alice.",
                                      "Successfull APOP authentication for user alice", std::string(kClosed)}));
}

}  // namespace
}  // namespace orvendal::testing
