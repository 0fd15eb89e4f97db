/*
 * Plays whole login sessions with the AUTH command against the server and compares what it sends
 * and logs. In all tests but the last, ExpectTranscripts takes rows of a case name, extra
 * settings, the client's bytes, the expected responses after the greeting and the expected log
 * lines. The last test talks to a ServerProcess step by step, because a finished transcript does
 * not show when a prompt was sent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/base64.h"
#include "support/login_transcript.h"
#include "support/sandbox.h"

namespace orvendal::testing {
namespace {

using namespace std::string_literals;

const std::string kMethods = "+OK Supported methods:\r\nLOGIN\r\nPLAIN\r\n.\r\n";
const std::string kTooMany = "-ERR Too many arguments!\r\n";
const std::string kLoginPrompts = "+ TG9naW46\r\n+ UGFzc3dvcmQ6\r\n";
const std::string kPlainOk = "Successfull AUTH/PLAIN authentication for alice.";
// The brackets stay empty: in each PLAIN failure tested here the log gives no user name.
const std::string kPlainFailed = "AUTH/PLAIN auth failed ().";

// FAKEBOXTRAP 1 in the cases that must not count: a counted failure would
// answer with the decoy mailbox's success line.
constexpr std::string_view kTrapAtOnce = "FAKEBOXTRAP=1\n";

TEST(AuthCommand, ListsMechanismsAndRefusesOthers) {
  // A second blank leaves the mechanism field empty, so "AUTH  PLAIN" lists the methods like
  // "AUTH" alone, and a trailing blank after LOGIN is no initial response. "auth x y z" shows that
  // the mechanism is judged before surplus words. Rows with two requests also show that a refusal
  // leaves the session open.
  ExpectTranscripts({
      {"AUTH alone", kTrapAtOnce, "AUTH\r\n", kMethods, {kConnectedLog, kClosedLog}},
      {"AUTH and a blank", kTrapAtOnce, "AUTH \r\n", kMethods, {kConnectedLog, kClosedLog}},
      {"AUTH, two blanks, a mechanism", kTrapAtOnce, "AUTH  PLAIN\r\n", kMethods, {kConnectedLog, kClosedLog}},
      {"unknown mechanism", kTrapAtOnce, "AUTH CRAM-MD5\r\nauth x y z\r\n",
       "-ERR Such SASL method is not supported.\r\n-ERR Such SASL method is not supported.\r\n",
       {kConnectedLog, kClosedLog}},
      {"LOGIN with an initial response", kTrapAtOnce, "AUTH LOGIN YWxpY2U=\r\nAUTH LOGIN \r\n",
       kTooMany + "+ TG9naW46\r\n", {kConnectedLog, kClosedLog}},
      {"PLAIN with one word more", kTrapAtOnce, "AUTH PLAIN " + Base64Encode("alice\0alice\0secret"s) + " x\r\n",
       kTooMany, {kConnectedLog, kClosedLog}},
  });
}

TEST(AuthCommand, LogsInWithPlain) {
  const std::string full = Base64Encode("alice\0alice\0secret"s);
  // The s suffix keeps the NUL bytes; as a plain literal this text would end before its first
  // character.
  const std::string no_authzid = Base64Encode("\0alice\0secret"s);
  // The authorization identity may be empty or repeat the user, but "bob" for alice fails even
  // with the right password. The padding row needs no_authzid: its 13 bytes encode to 20
  // characters ending in two "=", which substr cuts off, while the 18 bytes of full have no
  // padding. A "*" at the continuation counts as a failed login, which FAKEBOXTRAP=1 makes visible
  // at once.
  ExpectTranscripts({
      {"credential on the line", "", "auth plain " + full + "\r\n", std::string(kAuthPassed),
       {kConnectedLog, kPlainOk, kClosedLog}},
      {"empty authorization identity", "", "AUTH Plain " + no_authzid + "\r\n", std::string(kAuthPassed),
       {kConnectedLog, kPlainOk, kClosedLog}},
      {"credential after the continuation", "", "AUTH PLAIN\r\n" + no_authzid + "\r\n",
       "+ \r\n" + std::string(kAuthPassed), {kConnectedLog, kPlainOk, kClosedLog}},
      {"continuation after a trailing blank", "", "AUTH PLAIN \r\n" + full + "\r\n",
       "+ \r\n" + std::string(kAuthPassed), {kConnectedLog, kPlainOk, kClosedLog}},
      {"wrong password", "", "AUTH PLAIN " + Base64Encode("alice\0alice\0wrong"s) + "\r\n", std::string(kAuthFailed),
       {kConnectedLog, kPlainFailed, kClosedLog}},
      {"other authorization identity", "", "AUTH PLAIN " + Base64Encode("bob\0alice\0secret"s) + "\r\n",
       std::string(kAuthFailed), {kConnectedLog, kPlainFailed, kClosedLog}},
      {"padding left out", "", "AUTH PLAIN " + no_authzid.substr(0, no_authzid.size() - 2) + "\r\n",
       std::string(kAuthFailed), {kConnectedLog, kPlainFailed, kClosedLog}},
      {"cancelled continuation counts", kTrapAtOnce, "AUTH PLAIN\r\n*\r\n", "+ \r\n" + std::string(kDecoyEntered),
       {kConnectedLog, kPlainFailed, "The brute-forcer has been redirected into the fake mailbox.", kClosedLog}},
  });
}

TEST(AuthCommand, LogsInWithLogin) {
  const std::string alice = Base64Encode("alice");
  // The failure log names a known user but quotes the answer as sent for an unknown one. The
  // client sees the same either way: the second prompt, then the same refusal. Unlike in PLAIN, a
  // "*" does not cancel, so that row needs a second one as the password before the login fails.
  ExpectTranscripts({
      {"right answers", "", "AUTH LOGIN\r\n" + alice + "\r\n" + Base64Encode("secret") + "\r\n",
       kLoginPrompts + std::string(kAuthPassed),
       {kConnectedLog, "Successfull AUTH/LOGIN authentication for alice.", kClosedLog}},
      {"wrong password names the user", "", "auth login\r\n" + alice + "\r\n" + Base64Encode("wrong") + "\r\n",
       kLoginPrompts + std::string(kAuthFailed), {kConnectedLog, "AUTH/LOGIN auth failed (alice).", kClosedLog}},
      {"unknown user quotes the answer", "", "AUTH LOGIN\r\nY2Fyb2w=\r\n" + Base64Encode("secret") + "\r\n",
       kLoginPrompts + std::string(kAuthFailed), {kConnectedLog, "AUTH/LOGIN auth failed (Y2Fyb2w=).", kClosedLog}},
      {"password not encoded", "", "AUTH LOGIN\r\n" + alice + "\r\nsecret\r\n",
       kLoginPrompts + std::string(kAuthFailed), {kConnectedLog, "AUTH/LOGIN auth failed (alice).", kClosedLog}},
      {"a star is just an answer", kTrapAtOnce, "AUTH LOGIN\r\n*\r\n*\r\n", kLoginPrompts + std::string(kDecoyEntered),
       {kConnectedLog, "AUTH/LOGIN auth failed (*).", "The brute-forcer has been redirected into the fake mailbox.",
        kClosedLog}},
  });
}

TEST(AuthCommand, AnswersAreGuardedAndEndOfInputEndsTheSession) {
  // Answers inside AUTH pass the same checks as request lines. A refused one ends the session with
  // its own log line and no kClosedLog. 1025 bytes is one more than kMaxRequestLength.
  ExpectTranscripts({
      {"input ends at the first prompt", "", "AUTH LOGIN\r\n", "+ TG9naW46\r\n", {kConnectedLog, kClosedLog}},
      {"input ends at the second prompt", "", "AUTH LOGIN\r\nYWxpY2U=\r\n", kLoginPrompts,
       {kConnectedLog, kClosedLog}},
      {"input ends at the PLAIN continuation", "", "AUTH PLAIN\r\n", "+ \r\n", {kConnectedLog, kClosedLog}},
      {"over-long answer", "", "AUTH LOGIN\r\n" + std::string(1025, 'A') + "\r\n", "+ TG9naW46\r\n",
       {kConnectedLog, "Overflow attempt detected! Client's request is 1025 bytes long. Connection closed."}},
      {"hi-ASCII password answer", "", "AUTH LOGIN\r\nYWxpY2U=\r\n\xe9\r\n", kLoginPrompts,
       {kConnectedLog, "Illegal (hi-ASCII) character detected in the request! Connection closed."}},
      {"NUL in the PLAIN continuation", "", "AUTH PLAIN\r\nab\0c\r\n"s, "+ \r\n",
       {kConnectedLog, "Nul character detected in the request! Connection closed."}},
  });
}

// Each prompt comes only once the answer before it has arrived.
TEST(AuthCommand, LoginPromptsWaitForEachAnswer) {
  Sandbox sandbox;
  // Level 3 is the lowest at which requests are logged, which the log check at the end needs.
  PrepareLoginSandbox(sandbox, "LOGLEVEL=3\n");
  ServerProcess server(sandbox);
  (void)GreetingTimestamp(server.ReadUntil("\r\n"));
  server.Send("AUTH LOGIN\r\n");
  EXPECT_EQ(server.ReadUntil("\r\n"), "+ TG9naW46\r\n");
  // Nothing may come for 200 ms: a second prompt sent too early would show up here.
  EXPECT_EQ(server.ReadUntil("\r\n", std::chrono::milliseconds(200)), "");
  server.Send("YWxpY2U=\r\n");
  EXPECT_EQ(server.ReadUntil("\r\n"), "+ UGFzc3dvcmQ6\r\n");
  server.Send(Base64Encode("secret") + "\r\n");
  EXPECT_EQ(server.ReadUntil("\r\n"), kAuthPassed);
  const ServerRun run = server.Finish();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.errors, "");
  // The answers get no debug line.
  EXPECT_EQ(sandbox.LogMessages(),
            (std::vector<std::string>{kConnectedLog, "Client said: \"AUTH\"",
                                      "Successfull AUTH/LOGIN authentication for alice.", kClosedLog}));
}

}  // namespace
}  // namespace orvendal::testing
