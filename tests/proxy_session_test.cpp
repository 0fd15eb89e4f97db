/*
 * Runs the server in a sandbox with PROXY protocol headers ahead of the POP3 requests and checks
 * its output, its log and its exit. The environment gives the peer's address and TRUSTEDPROXIES
 * decides whether that peer is trusted: a trusted one must send a valid v1 or v2 header first,
 * while for another peer the same bytes are read as a request. V2Inet and the header constants
 * build the inputs, which the tests join to requests, cut short or split. Sessions that run
 * normally go through ExpectSession; refused and delayed headers use RunServer or ServerProcess
 * directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/login_transcript.h"
#include "support/sandbox.h"
#include "support/session_expectations.h"

namespace orvendal::testing {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::string_view kTrustLoopback = "TRUSTEDPROXIES=127.0.0.0/8, ::1\n";
const Environment kFromLoopback = {{"REMOTE_ADDR", "127.0.0.1"}};

// 203.0.113.7:40000 to 127.0.0.1:110 over TCP, optionally with a TLV.
std::string V2Inet(const std::string& tlvs = "") {
  // Source address, destination address, source port and destination port, in network byte order:
  // 9C 40 is 40000 and 00 6E is 110. The s suffix keeps the bytes after the first NUL, where a
  // plain literal turned into a string would stop.
  std::string block = "\xCB\x00\x71\x07\x7F\x00\x00\x01\x9C\x40\x00\x6E"s + tlvs;
  std::string header = "\r\n\r\n\0\r\nQUIT\n\x21\x11"s;
  // The length goes out high byte first and counts only what follows the 16 fixed bytes. Without a
  // TLV the block has 12 bytes, so the length is 00 0C and the header 28 bytes long; an 8-byte TLV
  // makes that 00 14 and 36.
  header += static_cast<char>(block.size() >> 8);
  header += static_cast<char>(block.size() & 0xFF);
  return header + block;
}
// The low half of 0x20 is the LOCAL command. Address family and length are zero, so the header is
// just the 16 fixed bytes.
const std::string kV2Local = "\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00"s;
// 2001:db8::7 to ::1.
const std::string kV2Inet6 = "\r\n\r\n\0\r\nQUIT\n\x21\x21\x00\x24"s + "\x20\x01\x0D\xB8" + std::string(11, '\0') +
                             "\x07" + std::string(15, '\0') + "\x01\x9C\x40\x00\x6E"s;
constexpr std::string_view kV1Inet = "PROXY TCP4 198.51.100.4 127.0.0.1 40000 110\r\n";

TEST(ProxySession, ATrustedProxyNamesTheClientInTheConnectionLine) {
  const struct {
    const char* label;
    std::string header;
    Environment environment;
    std::string logged;
  } cases[] = {
      {"v1 TCP4", std::string(kV1Inet), kFromLoopback, "Connection received from 198.51.100.4."},
      {"v1 TCP6", "PROXY TCP6 2001:db8::9 ::1 40000 110\r\n", kFromLoopback, "Connection received from 2001:db8::9."},
      {"v1 UNKNOWN keeps the proxy", "PROXY UNKNOWN\r\n", kFromLoopback, "Connection received from 127.0.0.1."},
      {"v2 TCP4", V2Inet(), kFromLoopback, "Connection received from 203.0.113.7."},
      {"v2 TCP4 with a TLS TLV", V2Inet("\x20\x00\x05\x01\x00\x00\x00\x00"s), kFromLoopback,
       "Connection received from 203.0.113.7."},
      {"v2 TCP6", kV2Inet6, kFromLoopback, "Connection received from 2001:db8::7."},
      {"v2 LOCAL keeps the proxy", kV2Local, kFromLoopback, "Connection received from 127.0.0.1."},
      {"proxy on IPv6", std::string(kV1Inet), {{"REMOTE_ADDR", "::1"}}, "Connection received from 198.51.100.4."},
      {"proxy in IPv4-mapped form", std::string(kV1Inet), {{"REMOTE_HOST", "::ffff:127.0.0.1"}},
       "Connection received from 198.51.100.4."},
      {"REMOTE_HOST decides before REMOTE_ADDR", V2Inet(),
       {{"REMOTE_HOST", "127.0.0.2"}, {"REMOTE_ADDR", "192.0.2.1"}}, "Connection received from 203.0.113.7."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The first request comes in the same write as the header.
    ExpectSession(c.header + std::string(kAlicePassLogin) + "QUIT\r\n",
                  Joined({kTellMore, kAuthPassed, "+OK See you later!\r\n"}),
                  {c.logged, "Successfull (clear-text) authentication for user alice", "Quit command received."}, kTrustLoopback,
                  c.environment);
  }
}

TEST(ProxySession, AnyOtherPeerOrNoSettingLeavesEverythingAsItWas) {
  // The header line is then an ordinary request, answered as unknown.
  const struct {
    const char* label;
    std::string config;
    Environment environment;
    std::string logged;
  } cases[] = {
      {"untrusted peer", std::string(kTrustLoopback), {{"REMOTE_ADDR", "192.0.2.1"}},
       "Connection received from 192.0.2.1."},
      {"a host name is no address", std::string(kTrustLoopback), {{"REMOTE_HOST", "localhost"}},
       "Connection received from localhost."},
      {"no peer at all", std::string(kTrustLoopback), {}, kConnectedLog},
      {"no setting", "", kFromLoopback, "Connection received from 127.0.0.1."},
      {"a setting that lists nothing valid", "TRUSTEDPROXIES=localhost\n", kFromLoopback,
       "Connection received from 127.0.0.1."},
  };
  // kNope answers the header line and kBye the QUIT behind it, which shows that the line was taken
  // as one request and the session went on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectSession(std::string(kV1Inet) + "QUIT\r\n", Joined({kNope, kBye}), {c.logged, kQuitLog}, c.config,
                  c.environment);
  }
}

TEST(ProxySession, ABadOrMissingHeaderEndsTheConnectionWithOneLineAndNoGreeting) {
  const std::string prefix = "PROXY header from trusted proxy 127.0.0.1";
  // The limits count the whole header. The long v1 line has 14 + 200 + 2 = 216 bytes against 107.
  // The long v2 header declares 10 00, which is 4096, and its 16 fixed bytes bring that to 4112.
  // Half a header stops after 20 bytes, right behind the source address.
  const struct {
    const char* label;
    std::string input;
    std::string logged;
  } cases[] = {
      {"a request instead", "USER alice\r\nQUIT\r\n", "Malformed " + prefix + " (no PROXY signature). Connection closed."},
      {"v1 without CR", "PROXY TCP4 198.51.100.4 127.0.0.1 40000 110\nQUIT\r\n",
       "Malformed " + prefix + " (v1 line not ended by CR LF). Connection closed."},
      {"v1 too long", "PROXY UNKNOWN " + std::string(200, 'f') + "\r\nQUIT\r\n",
       "Malformed " + prefix + " (v1 line longer than 107 bytes). Connection closed."},
      {"v2 too long", "\r\n\r\n\0\r\nQUIT\n\x21\x11\x10\x00"s + std::string(5000, 'x'),
       "Malformed " + prefix + " (v2 header longer than 4096 bytes). Connection closed."},
      {"v2 version 1", "\r\n\r\n\0\r\nQUIT\n\x11\x11\x00\x00"s,
       "Malformed " + prefix + " (v2 version is not 2). Connection closed."},
      {"nothing", "", "No " + prefix + " before the end of its input. Connection closed."},
      {"half a header", V2Inet().substr(0, 20), "No " + prefix + " before the end of its input. Connection closed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sandbox;
    PrepareLoginSandbox(sandbox, kTrustLoopback);
    const ServerRun run = RunServer(sandbox, c.input, kFromLoopback);
    EXPECT_EQ(run.output, "");
    // The refusal is the only log line: the usual connection line is missing too, even where the
    // input holds a complete QUIT.
    EXPECT_EQ(sandbox.LogMessages(), std::vector<std::string>{c.logged});
    ExpectCleanExit(run);
  }
}

TEST(ProxySession, AHeaderInPiecesIsAwaitedAndASilentProxyIsCutOff) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox, kTrustLoopback);
  {
    // Pieces split inside the signature and inside the addresses; the last
    // one carries the first request.
    const std::string header = V2Inet();
    ServerProcess server(sandbox, kFromLoopback);
    // The cuts fall after bytes 5, 15 and 23 of 28. The second one parts the two length bytes, so
    // the length is unknown until the third piece arrives. The sleeps let the server read the
    // pieces one by one, and their 450 ms in all stay far below its 5 second limit.
    for (const std::string& piece : {header.substr(0, 5), header.substr(5, 10), header.substr(15, 8)}) {
      ASSERT_TRUE(server.SendAll(piece));
      std::this_thread::sleep_for(milliseconds(150));
    }
    ASSERT_TRUE(server.SendAll(header.substr(23) + "QUIT\r\n"));
    const ServerRun run = server.Finish();
    EXPECT_EQ(AfterGreeting(run.output), kBye);
    ExpectCleanExit(run);
  }
  {
    ServerProcess server(sandbox, kFromLoopback);
    ASSERT_TRUE(server.SendAll("PROXY TCP4 198.51"));
    const steady_clock::time_point start = steady_clock::now();
    // This text never comes, so the call lasts until the output ends or its own 15 seconds are
    // over; the upper bound below tells the two apart.
    EXPECT_EQ(server.ReadUntil("no output comes", std::chrono::seconds(15)), "");
    const auto waited = steady_clock::now() - start;
    const ServerRun run = server.Finish();
    // The clock was started after the send, when the server's wait could already be running, so
    // slightly less than 5 seconds is accepted.
    EXPECT_GE(waited, milliseconds(4500));
    EXPECT_LT(waited, std::chrono::seconds(15)) << "the server kept waiting";
    ExpectCleanExit(run);
  }
  // Both servers wrote to the log of the one sandbox, so their lines stand in the order of the
  // runs. The outer parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(sandbox.LogMessages(),
            (std::vector<std::string>{"Connection received from 203.0.113.7.", kQuitLog,
                                      "No PROXY header from trusted proxy 127.0.0.1 within 5 seconds. "
                                      "Connection closed."}));
}

}  // namespace
}  // namespace orvendal::testing
