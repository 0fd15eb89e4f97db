/*
 * Turns a list of addresses and CIDR ranges into 16-byte prefixes and tests a peer's address
 * against them. ParseTrustedProxies cuts the text into entries, and those that ParseRange refuses
 * are collected apart. IsTrustedProxy sends the peer's text through the same ParseAddress, so both
 * sides are compared in one form.
 */
#include "proxy/trusted_proxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

namespace orvendal {
namespace {

constexpr std::string_view kSeparators = " ,";
constexpr unsigned kIpv4Bits = 32;
constexpr unsigned kIpv6Bits = 128;
constexpr unsigned kMappedPrefixBits = kIpv6Bits - kIpv4Bits;

using Address = std::array<unsigned char, 16>;

// The address in 16 bytes and whether it was written as IPv4.
struct ParsedAddress {
  Address bytes{};
  bool ipv4 = false;
};

std::optional<ParsedAddress> ParseAddress(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string terminated(text);
  ParsedAddress parsed;
  unsigned char ipv4[4];
  if (::inet_pton(AF_INET, terminated.c_str(), ipv4) == 1) {
    // The bytes start zeroed, so only the two 0xFF bytes and the IPv4 address need setting.
    parsed.bytes[10] = 0xFF;
    parsed.bytes[11] = 0xFF;
    for (int i = 0; i < 4; ++i) parsed.bytes[12 + i] = ipv4[i];
    parsed.ipv4 = true;
    return parsed;
  }
  if (::inet_pton(AF_INET6, terminated.c_str(), parsed.bytes.data()) == 1) return parsed;
  return std::nullopt;
}

// Decimal digits only, at most the given maximum.
std::optional<unsigned> ParsePrefixBits(std::string_view text, unsigned maximum) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > maximum) return std::nullopt;
  return value;
}

std::optional<AddressRange> ParseRange(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  const std::optional<ParsedAddress> address = ParseAddress(entry.substr(0, slash));
  if (!address) return std::nullopt;
  AddressRange range;
  range.address = address->bytes;
  if (slash == std::string_view::npos) return range;
  const std::optional<unsigned> bits = ParsePrefixBits(entry.substr(slash + 1), address->ipv4 ? kIpv4Bits : kIpv6Bits);
  if (!bits) return std::nullopt;
  range.prefix_bits = address->ipv4 ? kMappedPrefixBits + *bits : *bits;
  return range;
}

bool InRange(const AddressRange& range, const Address& address) {
  unsigned bits = range.prefix_bits;
  for (std::size_t i = 0; i < address.size() && bits > 0; ++i) {
    const unsigned taken = bits < 8 ? bits : 8;
    const auto mask = static_cast<unsigned char>(0xFFu << (8 - taken));
    if ((address[i] & mask) != (range.address[i] & mask)) return false;
    bits -= taken;
  }
  return true;
}

}  // namespace

TrustedProxies ParseTrustedProxies(std::string_view text) {
  TrustedProxies trusted;
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(kSeparators);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const std::size_t end = text.find_first_of(kSeparators);
    const std::string_view entry = text.substr(0, end);
    // The entry holds at least one character, since separators were skipped first, so each turn
    // shortens the text.
    text.remove_prefix(entry.size());
    if (const std::optional<AddressRange> range = ParseRange(entry)) {
      trusted.ranges.push_back(*range);
    } else {
      trusted.invalid_entries.emplace_back(entry);
    }
  }
  return trusted;
}

bool IsTrustedProxy(const TrustedProxies& trusted, std::string_view address) {
  const std::optional<ParsedAddress> parsed = ParseAddress(address);
  if (!parsed) return false;
  for (const AddressRange& range : trusted.ranges) {
    if (InRange(range, parsed->bytes)) return true;
  }
  return false;
}

}  // namespace orvendal
