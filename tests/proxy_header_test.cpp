/*
 * Feeds ParseProxyHeader the text form (v1) and the binary form (v2) of the PROXY header that
 * precedes a client's first request. The parser keeps no state between calls: each gets all bytes
 * so far and answers complete with a length, invalid with a reason, or how many more bytes to
 * take. The helpers build v2 headers byte by byte, and one list of valid headers serves both the
 * parsing test and the one that reads step by step.
 */
#include "proxy/proxy_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace orvendal {
namespace {

using namespace std::string_literals;
using testing::Visible;

// Twelve bytes with a NUL as the fifth. The s suffix keeps the full length; made from a plain
// literal, the string would end after the first four.
const std::string kV2Signature = "\r\n\r\n\0\r\nQUIT\n"s;
// The high half is the version, 2, and the low half the command: 1 for PROXY, 0 for LOCAL.
constexpr unsigned char kProxyCommand = 0x21;
constexpr unsigned char kLocalCommand = 0x20;
// The high half is the address family, 1 for IPv4 and 2 for IPv6; the low half is the protocol, 1
// for stream and 2 for datagram.
constexpr unsigned char kTcp4 = 0x11;
constexpr unsigned char kUdp4 = 0x12;
constexpr unsigned char kTcp6 = 0x21;

// A v2 header: signature, version and command, family and protocol, the
// length of what follows, then those bytes.
std::string V2(unsigned char version_command, unsigned char family, const std::string& block) {
  std::string header = kV2Signature;
  header += static_cast<char>(version_command);
  header += static_cast<char>(family);
  // The length goes high byte first and covers only the block, not the 16 bytes before it: a
  // 12-byte block gives 0x00 0x0C and a header of 28 bytes. Two bytes hold at most 65535, so a
  // block must not be larger.
  header += static_cast<char>(block.size() >> 8);
  header += static_cast<char>(block.size() & 0xFF);
  return header + block;
}

// Takes ints so that values above 127 can be listed without narrowing errors. Ports are written
// high byte first as well: 0xDC 0x04 is 220 * 256 + 4 = 56324.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes += static_cast<char>(v);
  return bytes;
}

// 192.0.2.1:56324 to 198.51.100.2:110.
const std::string kInetBlock = Bytes({192, 0, 2, 1, 198, 51, 100, 2, 0xDC, 0x04, 0, 110});
// 2001:db8::1 to 2001:db8::2, ports 1 and 2.
const std::string kInet6Block = Bytes({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                       0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 2});

// A TLV of the given type and length, filled with 'x'.
std::string Tlv(unsigned char type, std::size_t length) {
  // Type and length take 3 bytes ahead of the value, so a length of 300 is written as 0x01 0x2C
  // and adds 303 bytes to the block.
  return Bytes({type, static_cast<int>(length >> 8), static_cast<int>(length & 0xFF)}) + std::string(length, 'x');
}

// The longest v1 line: 105 characters and CR LF make 107 bytes. Other tests cut it at 105 and 106
// to get just below the limit.
const std::string kUnknownLongest =
    "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";

struct ValidHeader {
  const char* label;
  std::string header;
  std::string source;  // empty: the proxy's own address stands
};

const std::vector<ValidHeader>& ValidHeaders() {
  // Built once, on the first call. The row that fills 4096 bytes subtracts 16 for the head, 12 for
  // the addresses and 3 for the TLV's own head, leaving 4065 bytes of value. The unix row needs
  // 216 bytes, two paths of 108.
  static const std::vector<ValidHeader> headers = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.1 198.51.100.2 56324 110\r\n", "192.0.2.1"},
      {"v1 TCP4 extremes", "PROXY TCP4 255.255.255.255 0.0.0.0 65535 0\r\n", "255.255.255.255"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 1 2\r\n", "2001:db8::1"},
      {"v1 TCP6 written long, upper case", "PROXY TCP6 2001:0DB8:0000:0000:0000:0000:0000:00A1 ::1 1 2\r\n",
       "2001:db8::a1"},
      {"v1 TCP6 IPv4-mapped", "PROXY TCP6 ::ffff:192.0.2.1 ::1 1 2\r\n", "::ffff:192.0.2.1"},
      {"v1 UNKNOWN short form", "PROXY UNKNOWN\r\n", ""},
      {"v1 UNKNOWN longest line, 107 bytes", kUnknownLongest, ""},
      {"v1 UNKNOWN with anything after it", "PROXY UNKNOWN whatever \x01 comes\r\n", ""},
      {"v2 PROXY TCP4", V2(kProxyCommand, kTcp4, kInetBlock), "192.0.2.1"},
      {"v2 PROXY UDP4", V2(kProxyCommand, kUdp4, kInetBlock), "192.0.2.1"},
      {"v2 PROXY TCP6", V2(kProxyCommand, kTcp6, kInet6Block), "2001:db8::1"},
      {"v2 PROXY TCP4 with TLVs", V2(kProxyCommand, kTcp4, kInetBlock + Tlv(0x20, 300) + Tlv(0x04, 0)),
       "192.0.2.1"},
      {"v2 PROXY TCP4 filling 4096 bytes", V2(kProxyCommand, kTcp4, kInetBlock + Tlv(0x20, 4096 - 16 - 12 - 3)),
       "192.0.2.1"},
      {"v2 LOCAL, no address", V2(kLocalCommand, 0x00, ""), ""},
      {"v2 LOCAL ignores the address it carries", V2(kLocalCommand, kTcp4, kInetBlock), ""},
      {"v2 LOCAL ignores even an unknown family", V2(kLocalCommand, 0x77, "ab"), ""},
      {"v2 PROXY unspecified family", V2(kProxyCommand, 0x00, ""), ""},
      {"v2 PROXY TCP4 but unspecified protocol", V2(kProxyCommand, 0x10, kInetBlock), ""},
      {"v2 PROXY unix stream", V2(kProxyCommand, 0x31, std::string(216, '\0')), ""},
  };
  return headers;
}

TEST(ProxyHeader, ReadsEveryValidFormAndStopsAtItsEnd) {
  const std::string request = "USER alice\r\n";
  for (const ValidHeader& h : ValidHeaders()) {
    SCOPED_TRACE(h.label);
    // Each header is parsed alone and with a request behind it. Both must give the same length,
    // since the caller finds the start of the request by it.
    for (const std::string& bytes : {h.header, h.header + request}) {
      const ProxyHeaderResult result = ParseProxyHeader(bytes);
      ASSERT_EQ(result.status, ProxyHeaderStatus::kComplete) << result.reason << " in " << Visible(bytes);
      EXPECT_EQ(result.length, h.header.size());
      // The address comes back in its shortest lower-case form, so 2001:0DB8:0000:...:00A1 is
      // expected as 2001:db8::a1.
      EXPECT_EQ(result.source_address, h.source);
    }
  }
}

TEST(ProxyHeader, TakingWhatItAsksForNeverReachesPastTheHeader) {
  // A reader that takes exactly the bytes asked for, from a stream in which
  // the client's request follows at once, stops right at the header's end.
  const std::string request = "USER alice\r\nPASS secret\r\n";
  for (const ValidHeader& h : ValidHeaders()) {
    SCOPED_TRACE(h.label);
    const std::string stream = h.header + request;
    std::size_t taken = 0;
    ProxyHeaderResult result = ParseProxyHeader({});
    while (result.status == ProxyHeaderStatus::kNeedMore) {
      // A zero here would repeat the same call for ever, so it ends the test.
      ASSERT_GT(result.needed, 0u);
      taken += result.needed;
      // Bytes taken too early would be lost to the session that reads the request afterwards,
      // hence the check before each further parse.
      ASSERT_LE(taken, h.header.size()) << "asked for bytes of the request";
      result = ParseProxyHeader(std::string_view(stream).substr(0, taken));
    }
    ASSERT_EQ(result.status, ProxyHeaderStatus::kComplete) << result.reason;
    EXPECT_EQ(taken, h.header.size());
  }
}

TEST(ProxyHeader, AsksForMoreWhileAHeaderIsIncomplete) {
  const std::string v2_inet = V2(kProxyCommand, kTcp4, kInetBlock);
  const std::string v2_oversized_head = V2(kProxyCommand, kTcp4, std::string(4096 - 16, 'x')).substr(0, 20);
  const struct {
    const char* label;
    std::string bytes;
    // The first goal is 15 bytes, the length of the shortest v1 header, "PROXY UNKNOWN" with CR
    // LF: nothing yet needs 15, "PROX" needs 11. From there a v1 line grows by single bytes, as
    // its end is unknown. Once the bytes look like v2 the goal is the 16-byte head, then the
    // length it states: 21 of 28 bytes leaves 7.
    std::size_t needed;
  } cases[] = {
      {"nothing yet", "", 15},
      {"part of the v1 signature", "PROX", 11},
      {"the v1 signature", "PROXY ", 9},
      {"v1 up to 14 bytes", "PROXY UNKNOWN\r", 1},
      {"v1 line without its end", "PROXY TCP4 192.0.2.1 198.51.100.2 56324 11", 1},
      {"v1 106 bytes without LF", kUnknownLongest.substr(0, 106), 1},
      {"part of the v2 signature", kV2Signature.substr(0, 5), 11},
      {"the v2 signature", kV2Signature, 4},
      {"v2 head, no address block", v2_inet.substr(0, 16), 12},
      {"v2 part of the address block", v2_inet.substr(0, 21), 7},
      {"v2 of 4096 bytes, first 20", v2_oversized_head, 4076},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ProxyHeaderResult result = ParseProxyHeader(c.bytes);
    ASSERT_EQ(result.status, ProxyHeaderStatus::kNeedMore) << result.reason;
    EXPECT_EQ(result.needed, c.needed);
  }
}

TEST(ProxyHeader, RefusesMalformedAndOversizedHeaders) {
  std::string wrong_v2_signature = V2(kProxyCommand, kTcp4, kInetBlock);
  // Index 11 is the last of the twelve signature bytes, so the whole signature has to be compared,
  // not just its beginning.
  wrong_v2_signature[11] = 'X';
  const struct {
    const char* label;
    std::string bytes;
    // The exact reason is compared, so a header must fail at the intended check and not at an
    // earlier one. For the v1 limit, 107 bytes without LF are refused, while 106 still ask for one
    // more.
    std::string_view reason;
  } cases[] = {
      {"a POP3 request", "USER alice\r\n", "no PROXY signature"},
      {"lower-case v1", "proxy TCP4 192.0.2.1 198.51.100.2 1 2\r\n", "no PROXY signature"},
      {"no blank after PROXY", "PROXY\r\n", "no PROXY signature"},
      {"a first byte only", "X", "no PROXY signature"},
      {"v2 signature broken in its last byte", wrong_v2_signature, "no PROXY signature"},
      {"v2 signature broken early", "\r\n\r\nX", "no PROXY signature"},
      {"v1 ended by LF alone", "PROXY TCP4 192.0.2.1 198.51.100.2 1 2\n", "v1 line not ended by CR LF"},
      {"v1 107 bytes without LF", kUnknownLongest.substr(0, 105) + "ff", "v1 line longer than 107 bytes"},
      {"v1 LF only after 107 bytes", kUnknownLongest.substr(0, 105) + "ff\r\n", "v1 line longer than 107 bytes"},
      {"v1 TCP5", "PROXY TCP5 192.0.2.1 198.51.100.2 1 2\r\n", "v1 protocol is not TCP4, TCP6 or UNKNOWN"},
      {"v1 no protocol", "PROXY \r\n", "v1 protocol is not TCP4, TCP6 or UNKNOWN"},
      {"v1 TCP4 with IPv6", "PROXY TCP4 2001:db8::1 2001:db8::2 1 2\r\n", "v1 address malformed or of the wrong family"},
      {"v1 TCP6 with IPv4", "PROXY TCP6 192.0.2.1 198.51.100.2 1 2\r\n", "v1 address malformed or of the wrong family"},
      {"v1 leading zero in IPv4", "PROXY TCP4 192.0.2.01 198.51.100.2 1 2\r\n",
       "v1 address malformed or of the wrong family"},
      {"v1 IPv4 part above 255", "PROXY TCP4 192.0.2.256 198.51.100.2 1 2\r\n",
       "v1 address malformed or of the wrong family"},
      {"v1 NUL in an address", "PROXY TCP4 192.0.2.1\0 198.51.100.2 1 2\r\n"s,
       "v1 address malformed or of the wrong family"},
      {"v1 two blanks", "PROXY TCP4  192.0.2.1 198.51.100.2 1 2\r\n", "v1 address malformed or of the wrong family"},
      {"v1 no destination", "PROXY TCP4 192.0.2.1\r\n", "v1 address malformed or of the wrong family"},
      {"v1 port above 65535", "PROXY TCP4 192.0.2.1 198.51.100.2 65536 2\r\n", "v1 ports malformed"},
      {"v1 port with a leading zero", "PROXY TCP4 192.0.2.1 198.51.100.2 080 2\r\n", "v1 ports malformed"},
      {"v1 port with a sign", "PROXY TCP4 192.0.2.1 198.51.100.2 +1 2\r\n", "v1 ports malformed"},
      {"v1 one port", "PROXY TCP4 192.0.2.1 198.51.100.2 1\r\n", "v1 ports malformed"},
      {"v1 a field too many", "PROXY TCP4 192.0.2.1 198.51.100.2 1 2 3\r\n", "v1 ports malformed"},
      {"v1 blank before CR LF", "PROXY TCP4 192.0.2.1 198.51.100.2 1 2 \r\n", "v1 ports malformed"},
      {"v2 version 1", V2(0x11, kTcp4, kInetBlock), "v2 version is not 2"},
      {"v2 version 3", V2(0x31, kTcp4, kInetBlock), "v2 version is not 2"},
      {"v2 command 2", V2(0x22, kTcp4, kInetBlock), "v2 command is not LOCAL or PROXY"},
      {"v2 family 4", V2(kProxyCommand, 0x41, kInetBlock), "v2 address family or protocol unknown"},
      {"v2 protocol 3", V2(kProxyCommand, 0x13, kInetBlock), "v2 address family or protocol unknown"},
      {"v2 TCP4 block short", V2(kProxyCommand, kTcp4, kInetBlock.substr(0, 11)),
       "v2 address block too short for its family"},
      {"v2 TCP6 with an IPv4 block", V2(kProxyCommand, kTcp6, kInetBlock), "v2 address block too short for its family"},
      {"v2 unix block short", V2(kProxyCommand, 0x31, std::string(215, '\0')),
       "v2 address block too short for its family"},
      // Refused as soon as the head shows the length: nothing more is read.
      {"v2 of 4097 bytes", V2(kProxyCommand, kTcp4, std::string(4097 - 16, 'x')).substr(0, 16),
       "v2 header longer than 4096 bytes"},
      {"v2 of the longest length field", V2(kProxyCommand, kTcp4, "").substr(0, 14) + "\xFF\xFF",
       "v2 header longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ProxyHeaderResult result = ParseProxyHeader(c.bytes);
    // kNeedMore would be wrong here too: the reader would go on waiting for bytes that cannot mend
    // the header. A lone "X" is refused at once, because neither signature begins with it.
    ASSERT_EQ(result.status, ProxyHeaderStatus::kInvalid) << Visible(c.bytes);
    EXPECT_EQ(result.reason, c.reason);
  }
}

}  // namespace
}  // namespace orvendal
