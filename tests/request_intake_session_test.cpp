/*
 * Feeds crafted request streams to the server and checks what it answers and what it logs, message
 * by message. Most tests hand over a complete input and compare the whole session afterwards. The
 * last two drive a live ServerProcess step by step, because they measure time or memory while the
 * session is still open; they read the greeting first, then send, and call Finish before they look
 * at the log. A session ends by QUIT, by the end of its input, by an over-long line or by a
 * forbidden byte, and requests after that point get no answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/login_transcript.h"
#include "support/sandbox.h"
#include "support/session_expectations.h"

namespace orvendal::testing {
namespace {

using namespace std::string_literals;

// A request of exactly `length` bytes that no command matches.
std::string UnknownRequestOf(std::size_t length) {
  std::string line = "NOOP ";
  // For 1024 this gives the 5 bytes of "NOOP " and 1019 times x. A length below 5 would cut the
  // prefix instead.
  line.resize(length, 'x');
  return line;
}

// The length is the one the server counts: without the LF and without one CR directly before it or
// before the end of the input. 1024 bytes and CR CR LF are therefore reported as 1025, since only
// the last CR belongs to the line end.
std::string OverflowLine(std::uint64_t length) {
  return "Overflow attempt detected! Client's request is " + std::to_string(length) +
         " bytes long. Connection closed.";
}

TEST(RequestIntake, AcceptsUpTo1024BytesAndEndsTheSessionAbove) {
  // The QUIT behind a long line shows whether the session went on: it is answered after 1024 bytes
  // and ignored after 1025. In the high-byte case the length is logged and not the illegal
  // character, so a line past the limit is refused for its size, with all 5001 bytes counted.
  ExpectTranscripts({
      {"1024 bytes, CR LF", "", UnknownRequestOf(1024) + "\r\nQUIT\r\n", Joined({kNope, kBye}),
       {kConnectedLog, kQuitLog}},
      {"1024 bytes, LF", "", UnknownRequestOf(1024) + "\nQUIT\n", Joined({kNope, kBye}),
       {kConnectedLog, kQuitLog}},
      {"1024 bytes, no LF at the end", "", UnknownRequestOf(1024), std::string(kNope), {kConnectedLog, kClosedLog}},
      {"1025 bytes, CR LF", "", UnknownRequestOf(1025) + "\r\nQUIT\r\n", "", {kConnectedLog, OverflowLine(1025)}},
      {"1025 bytes, LF", "", UnknownRequestOf(1025) + "\nQUIT\r\n", "", {kConnectedLog, OverflowLine(1025)}},
      {"1024 bytes and a lone CR before CR LF", "", UnknownRequestOf(1024) + "\r\r\nQUIT\r\n", "",
       {kConnectedLog, OverflowLine(1025)}},
      {"1025 bytes, no LF at the end", "", UnknownRequestOf(1025), "", {kConnectedLog, OverflowLine(1025)}},
      {"1025 bytes and a CR, no LF", "", UnknownRequestOf(1025) + "\r", "", {kConnectedLog, OverflowLine(1025)}},
      {"long, with a high byte past the limit", "", UnknownRequestOf(5000) + "\xE9\r\n", "",
       {kConnectedLog, OverflowLine(5001)}},
      {"after an answered request", "", "CAPA\r\n" + UnknownRequestOf(70000) + "\r\nQUIT\r\n",
       "+OK Capability list follows:\r\nUSER\r\nSASL LOGIN PLAIN\r\nTOP\r\nUIDL\r\nAUTH-RESP-CODE\r\n"
       "IMPLEMENTATION Orvendal v0.51\r\n.\r\n",
       {kConnectedLog, OverflowLine(70000)}},
  });
}

TEST(RequestIntake, RefusesHighAndNulBytesWithoutAResponse) {
  const std::string high = "Illegal (hi-ASCII) character detected in the request! Connection closed.";
  const std::string nul = "Nul character detected in the request! Connection closed.";
  const struct {
    // Some cases contain a NUL, so they need a std::string and the s suffix; a plain literal would
    // be cut at its first zero byte and "\0" would become an empty request.
    std::string bad_line;
    std::string logged;
  } cases[] = {
      {"USER al\xE9ice", high},
      {"\xFF", high},
      {"NOOP \x80", high},
      {"NOOP\0"s, nul},
      {"\0"s, nul},
      {"a\x80\0"s, high},  // the first offending byte decides
      {"a\0\x80"s, nul},
      {"NOOP\t\xC3\xA9", high},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Visible(c.bad_line));
    // No answer to the refused line, nor to any after it.
    ExpectSession("NOOP\r\n" + c.bad_line + "\r\nQUIT\r\n", kNope, {kConnectedLog, c.logged});
  }
  // A password with a high byte ends the session before it is checked; DEL
  // (127) is still 7-bit text.
  ExpectSession("\x7f\r\nUSER alice\r\nPASS s\xE9" "cret\r\nQUIT\r\n", Joined({kNope, kTellMore}),
                {kConnectedLog, high});
}

TEST(RequestIntake, DebugLinesShowRequestsEscapedAndNeverASecret) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox, "LOGLEVEL=3\n");
  const ServerRun run = RunServer(sandbox,
                                  "QUIT\rxyz\r\n"
                                  "USER alice\r\n"
                                  "PASS wrong-secret\r\n"
                                  "APOP alice 0123456789abcdef0123456789abcdef\r\n"
                                  "auth PLAIN d3Jvbmctc2VjcmV0\r\n"
                                  "USER alice\r\n"
                                  "pass  two-blanks\r\n"
                                  "Pass secret\r\n"
                                  "\tPASS tabbed\r\n"
                                  " PASS blank-first\r\n"
                                  "QUIT\r\n");
  ExpectCleanExit(run);
  // A CR inside a line stays in it, so "QUIT\rxyz" is no QUIT.
  EXPECT_TRUE(AfterGreeting(run.output).starts_with(kNope)) << Visible(run.output);
  std::vector<std::string> said;
  // The search for secrets covers every logged message, not just the "Client said" ones, so a
  // login failure that quoted a password would be caught too.
  for (const std::string& message : sandbox.LogMessages()) {
    if (message.starts_with("Client said: ")) said.push_back(message);
    for (const char* secret : {"secret", "0123456789abcdef", "d3Jvbmct", "two-blanks", "tabbed", "blank-first"}) {
      EXPECT_EQ(message.find(secret), std::string::npos) << "logged a secret: " << Visible(message);
    }
  }
  // Only the command word is left of a masked request, in the case the client typed and with its
  // leading blank. The raw strings hold the four characters \x0d as they appear in the log, while
  // the tab line is an ordinary literal because a tab is logged unescaped.
  EXPECT_EQ(said, (std::vector<std::string>{
                      R"(Client said: "QUIT\x0dxyz")",
                      R"(Client said: "USER alice")",
                      R"(Client said: "PASS")",
                      R"(Client said: "APOP")",
                      R"(Client said: "auth")",
                      R"(Client said: "USER alice")",
                      R"(Client said: "pass")",
                      R"(Client said: "Pass")",
                      "Client said: \"\tPASS\"",  // no PASS command, but its secret is masked all the same
                      R"(Client said: " PASS")",
                      R"(Client said: "QUIT")",
                  }));

  // Below level 3 no request is logged.
  ExpectSession("NOOP\r\nQUIT\r\n", Joined({kNope, kBye}), {kConnectedLog, kQuitLog}, "LOGLEVEL=2\n");
}

TEST(RequestIntake, EndOfInputEndsTheSessionAtOnceAndQuietly) {
  // Input that ends right after an LF holds no further request, but a lone CR after it counts as
  // an empty one: "NOOP\r\n\r" gets two answers.
  ExpectTranscripts({
      {"nothing sent", "", "", "", {kConnectedLog, kClosedLog}},
      {"after answered requests", "", "NOOP\r\n\r\n", Joined({kNope, kNope}), {kConnectedLog, kClosedLog}},
      {"after USER", "", "USER alice\r\n", std::string(kTellMore), {kConnectedLog, kClosedLog}},
      {"a last line without LF is handled", "", "NOOP\r\nLAST", Joined({kNope, kLastAnswer}),
       {kConnectedLog, kClosedLog}},
      {"QUIT without LF", "", "QUIT", std::string(kBye), {kConnectedLog, kQuitLog}},
      {"QUIT and a CR without LF", "", "QUIT\r", std::string(kBye), {kConnectedLog, kQuitLog}},
      {"an empty last line", "", "NOOP\r\n\r", Joined({kNope, kNope}), {kConnectedLog, kClosedLog}},
      {"with the log off", "LOGLEVEL=0\n", "NOOP\r\n", std::string(kNope), {}},
  });
}

TEST(RequestIntake, ExitsPromptlyWhenTheClientCloses) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox);
  ServerProcess server(sandbox);
  ASSERT_TRUE(GreetingTimestamp(server.ReadUntil("\r\n")).size() > 0);
  server.Send("NOOP\r\n");
  EXPECT_EQ(server.ReadUntil("\r\n"), kNope);
  // Taken before Finish, which ends the input, so the time covers the server's whole exit.
  const auto closed = std::chrono::steady_clock::now();
  const ServerRun run = server.Finish(std::chrono::seconds(5));
  const auto took = std::chrono::steady_clock::now() - closed;
  EXPECT_LT(took, std::chrono::seconds(1)) << "the session went on after its input ended";
  EXPECT_EQ(AfterGreeting(run.output), kNope) << "nothing is sent after the input ends";
  ExpectCleanExit(run);
  EXPECT_EQ(sandbox.LogMessages(), (std::vector<std::string>{kConnectedLog, kClosedLog}));
}

TEST(RequestIntake, AGigabyteLineWithoutLfTakesNoMoreMemory) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox);
  ServerProcess server(sandbox);
  ASSERT_FALSE(GreetingTimestamp(server.ReadUntil("\r\n")).empty());
  const long before = PeakResidentKib(server.Pid());

  // 2^30 bytes in chunks of 65536 make exactly 16384 rounds. The total has to come out exact,
  // because the log line is compared with this length.
  constexpr std::uint64_t kLineLength = 1ull << 30;
  const std::string chunk(64 * 1024, 'A');
  for (std::uint64_t sent = 0; sent < kLineLength; sent += chunk.size()) {
    ASSERT_TRUE(server.SendAll(chunk)) << "the server stopped reading after " << sent << " bytes";
  }
  // Everything sent has been taken but for what the pipe holds; the server
  // waits for the rest of the line.
  const long after = PeakResidentKib(server.Pid());
  // The baseline was read after the greeting, so start-up memory is not counted. Growth has to
  // stay below 4 MiB for a 1 GiB line, which rules out buffering it.
  EXPECT_LT(after - before, 4 * 1024) << "peak memory grew from " << before << " kB to " << after << " kB";

  server.Send("\r\nQUIT\r\n");
  const ServerRun run = server.Finish();
  EXPECT_EQ(AfterGreeting(run.output), "");
  EXPECT_EQ(sandbox.LogMessages(), (std::vector<std::string>{kConnectedLog, OverflowLine(kLineLength)}));
  ExpectCleanExit(run);
}

}  // namespace
}  // namespace orvendal::testing
