#include "auth/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace orvendal {
namespace {

TEST(Base64Encode, PadsByInputLength) {
  using namespace std::string_literals;
  const struct {
    std::string input;
    std::string_view encoded;
  } cases[] = {
      // RFC 4648, section 10.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // NUL bytes and bytes above 127 by their unsigned values.
      {"\0"s, "AA=="},
      {"\0\0"s, "AAA="},
      {"\xff\xfe\x80", "//6A"},
      {"alice\0alice\0secret"s, "YWxpY2UAYWxpY2UAc2VjcmV0"},
      {"Login:", "TG9naW46"},
      {"Password:", "UGFzc3dvcmQ6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.input), c.encoded) << "input of " << c.input.size() << " bytes";
    EXPECT_EQ(Base64Decode(c.encoded), c.input) << c.encoded;
  }
}

TEST(Base64Decode, RefusesEveryTextThatIsNotAnEncoding) {
  const std::string_view cases[] = {
      "Zg",        // padding missing
      "Zg=",       // length not a multiple of four
      "Zh==",      // unused bits set: would decode like "Zg=="
      "Zm9=",      // the same with one padding byte
      "Z===",      // three padding bytes
      "====",      // padding only
      "Zg==Zg==",  // padding inside
      "Zm9v\r\n",  // line end
      "Zm-v",      // URL-safe alphabet
      "Zm v",      // blank
  };
  for (const std::string_view text : cases) EXPECT_FALSE(Base64Decode(text).has_value()) << text;
}

}  // namespace
}  // namespace orvendal
