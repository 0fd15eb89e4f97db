/*
 * Plays the login part of a POP3 session against the server and checks its replies and log lines.
 * Table rows for ExpectTranscripts hold a label, settings, what the client sends, and the replies
 * and log messages expected. Two tests set up their own sandbox: one needs a special user entry,
 * the other a digest that depends on the greeting. The cases move between two states, Start and
 * UserGiven: an accepted USER leads to the second, and a failed PASS leads back.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "auth/md5.h"
#include "support/login_transcript.h"
#include "support/sandbox.h"

namespace orvendal::testing {
namespace {

// Blanks separate fields one by one, so two in a row make an empty field. USER tests for the
// missing name first, so with two blanks before alice the empty second field is reported as
// missing. PASS tests for a third field first, so the same shape gives too many. After either
// refusal of PASS the name given stays, and a correct PASS still logs in.
TEST(UserAndPass, CheckTheirArgumentsInOrder) {
  // FAKEBOXTRAP 1: a counted failure would lead into the decoy mailbox.
  ExpectTranscripts({
      {"USER alone", "FAKEBOXTRAP=1\n", "USER\r\n", "-ERR Missing argument!\r\n", {kConnectedLog, kClosedLog}},
      {"USER and a blank", "FAKEBOXTRAP=1\n", "USER \r\n", "-ERR Missing argument!\r\n", {kConnectedLog, kClosedLog}},
      {"USER, two blanks, a name", "", "USER  alice\r\n", "-ERR Missing argument!\r\n", {kConnectedLog, kClosedLog}},
      {"USER with two names", "", "USER alice bob\r\n", "-ERR Too many arguments!\r\n", {kConnectedLog, kClosedLog}},
      {"PASS alone", "FAKEBOXTRAP=1\n", "USER alice\r\nPASS\r\nPASS secret\r\n",
       "+OK Tell me more.\r\n-ERR Missing argument!\r\n" + std::string(kAuthPassed),
       {kConnectedLog, "Successfull (clear-text) authentication for user alice", kClosedLog}},
      {"PASS with a blank inside", "FAKEBOXTRAP=1\n", "USER alice\r\nPASS sec ret\r\nPASS secret\r\n",
       "+OK Tell me more.\r\n-ERR Too many arguments!\r\n" + std::string(kAuthPassed),
       {kConnectedLog, "Successfull (clear-text) authentication for user alice", kClosedLog}},
      {"PASS, two blanks, a word: field 3 first", "FAKEBOXTRAP=1\n", "USER alice\r\nPASS  secret\r\n",
       "+OK Tell me more.\r\n-ERR Too many arguments!\r\n", {kConnectedLog, kClosedLog}},
  });
}

// Command words match in any case and a bare LF ends a line, while names and passwords are
// compared exactly. A wrong password drops the name: the next PASS gets the reply of Start,
// without the hint about PASS. A second USER is refused and leaves the first name, so the login is
// logged for alice.
TEST(UserAndPass, LogInAndFail) {
  ExpectTranscripts({
      {"trailing blank after the name", "", "USER alice \r\npass secret\n",
       "+OK Tell me more.\r\n" + std::string(kAuthPassed),
       {kConnectedLog, "Successfull (clear-text) authentication for user alice", kClosedLog}},
      {"second USER keeps the first name", "", "USER alice\r\nUSER bob\r\nPASS secret\r\n",
       "+OK Tell me more.\r\n-ERR Nope, that doesn't work. What about a PASS now?\r\n" + std::string(kAuthPassed),
       {kConnectedLog, "Successfull (clear-text) authentication for user alice", kClosedLog}},
      {"wrong password, then PASS again in Start", "", "User alice\r\nPASS Secret\r\nPASS secret\r\n",
       "+OK Tell me more.\r\n" + std::string(kAuthFailed) + "-ERR Nope, that doesn't work.\r\n",
       {kConnectedLog, "Clear-text auth failed for user alice.", kClosedLog}},
      {"unknown user", "", "USER carol\r\nPASS secret\r\n", "+OK Tell me more.\r\n" + std::string(kAuthFailed),
       {kConnectedLog, "Clear-text auth failed for user carol.", kClosedLog}},
      {"name in another case", "", "USER Alice\r\nPASS secret\r\n", "+OK Tell me more.\r\n" + std::string(kAuthFailed),
       {kConnectedLog, "Clear-text auth failed for user Alice.", kClosedLog}},
      {"a failure does not stop a later login", "", "USER alice\r\nPASS x\r\nUSER bob\r\nPASS hunter2\r\n",
       "+OK Tell me more.\r\n" + std::string(kAuthFailed) + "+OK Tell me more.\r\n" + std::string(kAuthPassed),
       {kConnectedLog, "Clear-text auth failed for user alice.",
        "Successfull (clear-text) authentication for user bob", kClosedLog}},
  });
}

// An entry whose hash asks for more than the server runs fails every
// login like a wrong password, and each attempt logs why before the usual
// failure line; the other users log in as before.
TEST(UserAndPass, AHashTooCostlyToRunIsRefusedWithALogLine) {
  Sandbox sandbox;
  sandbox.WriteConfig(Sandbox::kDefaultConfig);
  // N = 2^32: were it run, the crypt library would refuse it at once.
  sandbox.WriteUsers("alice secret\nslow {CRYPT}$y$jT5$F5Jx5fExrKuPp53xLKQ..1$rRF.D9G8EheNrIkcOH0ViLc7/EArSDCi/nFGFUZtoF9\n");
  sandbox.MakeMailbox("alice");
  sandbox.MakeMailbox("slow");
  // slow tries three ways in, USER with PASS, AUTH LOGIN and AUTH PLAIN, before alice logs in on
  // the same connection.
  const ServerRun run = RunServer(sandbox, "USER slow\r\nPASS tanstaaf\r\nAUTH LOGIN\r\nc2xvdw==\r\ndGFuc3RhYWY=\r\n"
                                           "AUTH PLAIN AHNsb3cAdGFuc3RhYWY=\r\nUSER alice\r\nPASS secret\r\nQUIT\r\n");
  ExpectCleanExit(run);
  EXPECT_EQ(AfterGreeting(run.output), "+OK Tell me more.\r\n" + std::string(kAuthFailed) + "+ TG9naW46\r\n+ UGFzc3dvcmQ6\r\n" +
                                           std::string(kAuthFailed) + std::string(kAuthFailed) + "+OK Tell me more.\r\n" +
                                           std::string(kAuthPassed) + "+OK See you later!\r\n");
  const std::string refused =
      "The {CRYPT} password of user slow is refused: its cost parameters ask for more than 2 seconds a check; make a "
      "new hash with: orvendal-admin hash";
  // Each attempt of slow logs the refusal first and the usual failure after it. The AUTH/PLAIN
  // failure line has empty parentheses, although the refusal before it names slow.
  EXPECT_EQ(sandbox.LogMessages(),
            (std::vector<std::string>{kConnectedLog, refused, "Clear-text auth failed for user slow.", refused,
                                      "AUTH/LOGIN auth failed (slow).", refused, "AUTH/PLAIN auth failed ().",
                                      "Successfull (clear-text) authentication for user alice",
                                      "Quit command received."}));
}

// In Start, five lines, the empty one included, get the plain refusal before LAST; in UserGiven
// four get the one with the hint, APOP and AUTH among them. LAST has the same reply in both.
// Nothing after QUIT is answered, and its log line here has no full stop, unlike the one after a
// login.
TEST(AuthorizationState, AnswersTheOtherCommands) {
  const std::string nope = "-ERR Nope, that doesn't work.\r\n";
  const std::string nope_pass = "-ERR Nope, that doesn't work. What about a PASS now?\r\n";
  const std::string last = "-ERR The LAST command is obsolete. Go get a modern POP3 client!\r\n";
  const std::string see_you = "+OK See you later!\r\n";
  ExpectTranscripts({
      {"Start: other words", "", "NOOP\r\nSTAT\r\nLIST\r\nPASS secret\r\n\r\nLAST\r\n",
       nope + nope + nope + nope + nope + last, {kConnectedLog, kClosedLog}},
      {"UserGiven: other words", "", "USER alice\r\nAPOP alice x\r\nAUTH\r\nNOOP\r\n\r\nlast\r\n",
       "+OK Tell me more.\r\n" + nope_pass + nope_pass + nope_pass + nope_pass + last,
       {kConnectedLog, kClosedLog}},
      {"QUIT in Start", "", "QUIT now\r\nUSER alice\r\n", see_you, {kConnectedLog, "Quit command received"}},
      {"QUIT in UserGiven", "", "USER alice\r\nquit\r\n", "+OK Tell me more.\r\n" + see_you,
       {kConnectedLog, "Quit command received"}},
  });
}

// With two blanks the name is empty and the digest still fills the second argument, so this is a
// failed login and not a missing argument, and the log shows no name before its full stop.
TEST(Apop, ChecksItsArgumentsAndTheDigest) {
  ExpectTranscripts({
      {"APOP with a name only", "FAKEBOXTRAP=1\n", "APOP alice\r\n", "-ERR Missing argument!\r\n",
       {kConnectedLog, kClosedLog}},
      {"APOP alone", "FAKEBOXTRAP=1\n", "APOP\r\n", "-ERR Missing argument!\r\n",
       {kConnectedLog, kClosedLog}},
      {"APOP with three words", "FAKEBOXTRAP=1\n", "APOP alice 0123 more\r\n", "-ERR Too many arguments!\r\n",
       {kConnectedLog, kClosedLog}},
      {"APOP, two blanks: empty name", "", "APOP  d41d8cd98f00b204e9800998ecf8427e\r\n", std::string(kAuthFailed),
       {kConnectedLog, "APOP auth failed for user .", kClosedLog}},
      {"APOP with a wrong digest", "", "apop alice d41d8cd98f00b204e9800998ecf8427e\r\n", std::string(kAuthFailed),
       {kConnectedLog, "APOP auth failed for user alice.", kClosedLog}},
  });
}

// The digest covers the timestamp of this very greeting.
TEST(Apop, LogsInWithTheGreetingsDigestInLowerCaseOnly) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox);
  ServerProcess server(sandbox);
  // The digest is MD5 over the timestamp followed by the password, so the server has to be running
  // before it can be computed.
  const std::string timestamp = GreetingTimestamp(server.ReadUntil("\r\n"));
  const std::string digest = Md5Hex(timestamp + "secret");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A digest of decimal digits alone would equal its upper-case form; this happens about three
  // times in ten million and would make the refusal below meaningless.
  ASSERT_NE(upper, digest);

  server.Send("APOP alice " + upper + "\r\n");
  EXPECT_EQ(server.ReadUntil("\r\n"), kAuthFailed);
  // The same timestamp still serves after the failed try, so a failure does not use it up.
  server.Send("APOP alice " + digest + "\r\n");
  EXPECT_EQ(server.ReadUntil("\r\n"), kAuthPassed);
  // Read before Finish, while the session is still open and its lock file names the server's
  // process.
  EXPECT_EQ(sandbox.Read("mail/alice/lockfile"), LockFileOf(server.Pid()));
  const ServerRun run = server.Finish();
  EXPECT_EQ(AfterGreeting(run.output), std::string(kAuthFailed) + std::string(kAuthPassed));
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(sandbox.LogMessages(),
            (std::vector<std::string>{kConnectedLog, "APOP auth failed for user alice.",
                                      "Successfull APOP authentication for user alice", kClosedLog}));
}

}  // namespace
}  // namespace orvendal::testing
