#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace orvendal {

// One address or CIDR range. IPv4 is kept in its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so that an IPv4 peer matches whichever way the
// super-server writes it.
struct AddressRange {
  std::array<unsigned char, 16> address{};
  unsigned prefix_bits = 128;
};

struct TrustedProxies {
  std::vector<AddressRange> ranges;
  std::vector<std::string> invalid_entries;  // left out of ranges
};

// Entries separated by blanks or commas: "192.0.2.10 10.0.0.0/8, 2001:db8::/32".
// An entry without a prefix length is one address.
[[nodiscard]] TrustedProxies ParseTrustedProxies(std::string_view text);

// Whether the address text (IPv4 or IPv6, as the super-server gives it) lies
// in one of the ranges. Anything that is not an address is not trusted.
[[nodiscard]] bool IsTrustedProxy(const TrustedProxies& trusted, std::string_view address);

}  // namespace orvendal
