/*
 * Checks how a list of trusted proxies is read and applied. ParseTrustedProxies turns the text
 * into ranges and sets unreadable entries aside in invalid_entries, and IsTrustedProxy then tests
 * one address against the result. The tables take addresses on both sides of each kind of
 * boundary, since a wrong prefix comparison shows there first.
 */
#include "proxy/trusted_proxies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvendal {
namespace {

TEST(TrustedProxies, MatchesAddressesAndRangesOfBothFamilies) {
  // Commas and blanks separate entries in any mix, and the empty pieces between them are no
  // entries, so ",,  " leaves nothing invalid.
  const TrustedProxies trusted =
      ParseTrustedProxies("192.0.2.10, 10.0.0.0/8 172.16.0.0/12,,  2001:db8:1::/48 ::1 fe80::/10");
  EXPECT_TRUE(trusted.invalid_entries.empty());
  const struct {
    const char* address;
    bool trusted;
  } cases[] = {
      {"192.0.2.10", true},
      {"192.0.2.11", false},
      {"192.0.2.1", false},
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"9.255.255.255", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},  // /12 ends inside the second byte
      {"172.32.0.0", false},
      {"172.15.255.255", false},
      // The IPv4-mapped form of a trusted IPv4 address, as a dual-stack
      // socket reports it.
      {"::ffff:10.1.2.3", true},
      {"::FFFF:192.0.2.10", true},
      {"::ffff:192.0.2.11", false},
      {"2001:db8:1::5", true},
      {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8:2::", false},
      {"::1", true},
      {"::2", false},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"fec0::1", false},
      // What is no address is never trusted.
      {"", false},
      {"proxy.example.org", false},
      {"192.0.2.10 ", false},
      {"192.0.2.10/32", false},
      {"fe80::1%eth0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTrustedProxy(trusted, c.address), c.trusted) << c.address;
  }
}

TEST(TrustedProxies, PrefixLengthsAtTheirLimits) {
  const struct {
    const char* list;
    const char* address;
    bool trusted;
  } cases[] = {
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 range holds IPv4 only
      {"::/0", "2001:db8::1", true},
      {"::/0", "203.0.113.9", true},  // in its mapped form every IPv4 address is IPv6 too
      {"203.0.113.9/32", "203.0.113.9", true},
      {"203.0.113.9/32", "203.0.113.8", false},
      {"203.0.113.9/31", "203.0.113.8", true},
      {"203.0.113.9/31", "203.0.113.10", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::", false},
      {"2001:db8::1/127", "2001:db8::", true},
      {"10.9.8.7/8", "10.1.1.1", true},  // host bits beyond the prefix do not matter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTrustedProxy(ParseTrustedProxies(c.list), c.address), c.trusted) << c.list << " " << c.address;
  }
}

TEST(TrustedProxies, SetsAsideEntriesThatAreNoRange) {
  const TrustedProxies trusted =
      ParseTrustedProxies("10.0.0.1 10.0.0.0/33 2001:db8::/129 proxy.example.org 10.0.0.0/ /8 10.0.0.0/+8 "
                          "10.0.0.0/08x 1.2.3 10.0.0.2\t10.0.0.3 ::1");
  // Bad entries are kept word for word and in order, and do not spoil the good ones around them. A
  // tab is no separator, so the two addresses joined by one form a single bad entry and neither is
  // trusted.
  EXPECT_EQ(trusted.invalid_entries,
            (std::vector<std::string>{"10.0.0.0/33", "2001:db8::/129", "proxy.example.org", "10.0.0.0/", "/8",
                                      "10.0.0.0/+8", "10.0.0.0/08x", "1.2.3", "10.0.0.2\t10.0.0.3"}));
  EXPECT_EQ(trusted.ranges.size(), 2u);
  EXPECT_TRUE(IsTrustedProxy(trusted, "10.0.0.1"));
  EXPECT_TRUE(IsTrustedProxy(trusted, "::1"));
  EXPECT_FALSE(IsTrustedProxy(trusted, "10.0.0.2"));
  // A list that is empty or holds only separators trusts nobody.
  EXPECT_FALSE(IsTrustedProxy(ParseTrustedProxies(""), "10.0.0.1"));
  EXPECT_FALSE(IsTrustedProxy(ParseTrustedProxies(" , "), "10.0.0.1"));
}

}  // namespace
}  // namespace orvendal
