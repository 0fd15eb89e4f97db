/*
 * Parses a PROXY header from the bytes gathered so far and answers that it is complete, that more
 * bytes are needed, or that it is invalid. ParseProxyHeader picks the version by signature and
 * passes the bytes to ParseV1 or ParseV2. Nothing is kept between calls, so a caller appends what
 * it has read and parses again from the start. The number of bytes asked for stays within the
 * shortest valid header still possible, which keeps the client's own bytes out of the read.
 */
#include "proxy/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace orvendal {
namespace {

constexpr std::string_view kV1Signature = "PROXY ";
// The length is given because the text holds a NUL, at which a plain literal conversion would stop
// after four bytes.
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
// "PROXY UNKNOWN\r\n", the shortest valid v1 line; no v2 header is shorter.
constexpr std::size_t kMinV1Length = 15;
// Longest address text a v1 field may hold (IPv6 with an embedded IPv4 part).
constexpr std::size_t kMaxAddressText = INET6_ADDRSTRLEN - 1;

constexpr unsigned kV2Version = 2;
constexpr unsigned kV2Local = 0;
constexpr unsigned kV2Proxy = 1;
constexpr unsigned kFamilyUnspecified = 0;
constexpr unsigned kFamilyInet = 1;
constexpr unsigned kFamilyInet6 = 2;
constexpr unsigned kFamilyUnix = 3;
constexpr unsigned kProtocolUnspecified = 0;
constexpr unsigned kLastProtocol = 2;  // 1 stream, 2 datagram
// Address block sizes by family: both addresses, then both ports.
constexpr std::size_t kInetBlock = 2 * 4 + 2 * 2;
constexpr std::size_t kInet6Block = 2 * 16 + 2 * 2;
constexpr std::size_t kUnixBlock = 2 * 108;

ProxyHeaderResult Invalid(std::string_view reason) {
  ProxyHeaderResult result;
  result.status = ProxyHeaderStatus::kInvalid;
  result.reason = reason;
  return result;
}

ProxyHeaderResult NeedMore(std::size_t needed) {
  ProxyHeaderResult result;
  result.status = ProxyHeaderStatus::kNeedMore;
  result.needed = needed;
  return result;
}

ProxyHeaderResult Complete(std::size_t length, std::string source_address = {}) {
  ProxyHeaderResult result;
  result.status = ProxyHeaderStatus::kComplete;
  result.length = length;
  result.source_address = std::move(source_address);
  return result;
}

// Whether bytes and signature agree on the bytes both have.
bool StartsLike(std::string_view bytes, std::string_view signature) {
  const std::size_t common = std::min(bytes.size(), signature.size());
  return bytes.substr(0, common) == signature.substr(0, common);
}

std::string AddressText(int family, const void* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, address, text, sizeof text) == nullptr) return {};
  return text;
}

// Splits off the text before the next blank; the rest follows that blank.
std::string_view NextField(std::string_view& rest) {
  // Two blanks in a row give an empty field, which the protocol, address and port checks refuse,
  // so a v1 line with addresses can't be padded.
  const std::size_t blank = rest.find(' ');
  const std::string_view field = rest.substr(0, blank);
  rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
  return field;
}

bool ParseAddress(std::string_view field, int family, std::array<unsigned char, 16>& address) {
  if (field.empty() || field.size() > kMaxAddressText) return false;
  // inet_pton stops at a NUL, so anything behind one would go unnoticed.
  if (field.find('\0') != std::string_view::npos) return false;
  const std::string text(field);
  return ::inet_pton(family, text.c_str(), address.data()) == 1;
}

// Decimal 0 to 65535 without leading zeros.
bool IsPort(std::string_view field) {
  // Five digits reach 99999 at most, so the sum below can't overflow. "0" passes, "080" doesn't.
  if (field.empty() || field.size() > 5 || (field.size() > 1 && field.front() == '0')) return false;
  std::uint32_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value <= 65535;
}

ProxyHeaderResult ParseV1(std::string_view bytes) {
  // Only the first 107 bytes are searched, so a line feed in the client's data further on is not
  // taken for the end of the header.
  const std::string_view window = bytes.substr(0, kMaxProxyV1Length);
  const std::size_t lf = window.find('\n');
  if (lf == std::string_view::npos) {
    if (window.size() >= kMaxProxyV1Length) return Invalid("v1 line longer than 107 bytes");
    // Six bytes ask for nine more, up to the shortest line. From 15 bytes on the line feed may be
    // the very next byte, so only one is asked for at a time.
    return NeedMore(window.size() < kMinV1Length ? kMinV1Length - window.size() : 1);
  }
  if (lf == 0 || window[lf - 1] != '\r') return Invalid("v1 line not ended by CR LF");
  const std::size_t length = lf + 1;
  // The signature fills bytes 0 to 5 and holds no CR, so the CR found above is at 6 or later and
  // this length can't wrap below zero.
  std::string_view rest = window.substr(kV1Signature.size(), lf - 1 - kV1Signature.size());

  const std::string_view protocol = NextField(rest);
  // With UNKNOWN the sender may add anything up to the line end.
  if (protocol == "UNKNOWN") return Complete(length);
  int family = 0;
  if (protocol == "TCP4") {
    family = AF_INET;
  } else if (protocol == "TCP6") {
    family = AF_INET6;
  } else {
    return Invalid("v1 protocol is not TCP4, TCP6 or UNKNOWN");
  }

  std::array<unsigned char, 16> source{};
  std::array<unsigned char, 16> destination{};
  const std::string_view source_text = NextField(rest);
  const std::string_view destination_text = NextField(rest);
  // The destination must be valid too, although only the source is returned.
  if (!ParseAddress(source_text, family, source) || !ParseAddress(destination_text, family, destination)) {
    return Invalid("v1 address malformed or of the wrong family");
  }
  const std::string_view source_port = NextField(rest);
  // With the source port taken off, the rest must be the destination port alone; a further blank
  // means a surplus field.
  const bool one_field_left = rest.find(' ') == std::string_view::npos;
  if (!IsPort(source_port) || !one_field_left || !IsPort(rest)) return Invalid("v1 ports malformed");
  // Written anew from the parsed bytes, so different spellings of one IPv6 address come out the
  // same.
  return Complete(length, AddressText(family, source.data()));
}

ProxyHeaderResult ParseV2(std::string_view bytes) {
  // Version, command, family and block length sit in bytes 12 to 15, so nothing is judged until
  // the whole head is there. It also means that all 12 signature bytes have been compared.
  if (bytes.size() < kProxyV2HeadLength) return NeedMore(kProxyV2HeadLength - bytes.size());
  // The step through unsigned char keeps bytes from 0x80 up from turning into huge values where
  // char is signed.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  if (byte(12) >> 4 != kV2Version) return Invalid("v2 version is not 2");
  const unsigned command = byte(12) & 0xFu;
  if (command != kV2Local && command != kV2Proxy) return Invalid("v2 command is not LOCAL or PROXY");
  // The length is big-endian: bytes 0x01 and 0x0A give 266, and with the head a header of 282
  // bytes.
  const std::size_t block = byte(14) << 8 | byte(15);
  const std::size_t length = kProxyV2HeadLength + block;
  // Refused before more is asked for, so a caller with a buffer of kMaxProxyV2Length is not asked
  // to overfill it.
  if (length > kMaxProxyV2Length) return Invalid("v2 header longer than 4096 bytes");
  if (bytes.size() < length) return NeedMore(length - bytes.size());

  // A health check of the proxy itself: its own address stands.
  if (command == kV2Local) return Complete(length);
  const unsigned family = byte(13) >> 4;
  const unsigned protocol = byte(13) & 0xFu;
  if (family > kFamilyUnix || protocol > kLastProtocol) return Invalid("v2 address family or protocol unknown");
  const std::size_t needed_block = family == kFamilyInet    ? kInetBlock
                                   : family == kFamilyInet6 ? kInet6Block
                                   : family == kFamilyUnix  ? kUnixBlock
                                                            : 0;
  // A longer block is fine: an IPv4 block of 20 bytes has 12 for addresses and ports, and the
  // other 8 are skipped as part of the header's length.
  if (block < needed_block) return Invalid("v2 address block too short for its family");
  // Without an IP address to name, the proxy's own address stands.
  if (family == kFamilyUnspecified || family == kFamilyUnix || protocol == kProtocolUnspecified) {
    return Complete(length);
  }
  // The source address comes first in the block, and the size test above ensures that its 4 or 16
  // bytes are there.
  const char* source = bytes.data() + kProxyV2HeadLength;
  return Complete(length, AddressText(family == kFamilyInet ? AF_INET : AF_INET6, source));
}

}  // namespace

ProxyHeaderResult ParseProxyHeader(std::string_view bytes) {
  if (bytes.empty()) return NeedMore(kMinV1Length);
  if (StartsLike(bytes, kV1Signature)) {
    // The three bytes "PRO" match as far as they go and ask for 12 more. The signatures differ in
    // their first byte, so one byte is enough to choose the version.
    if (bytes.size() < kV1Signature.size()) return NeedMore(kMinV1Length - bytes.size());
    return ParseV1(bytes);
  }
  if (StartsLike(bytes, kV2Signature)) return ParseV2(bytes);
  return Invalid("no PROXY signature");
}

}  // namespace orvendal
