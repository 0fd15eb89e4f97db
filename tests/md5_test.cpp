/*
 * Compares Md5Hex with known digests, written as 32 lower-case hexadecimal digits, for texts, for
 * lengths around the block size and for bytes outside ASCII.
 */
#include "auth/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace orvendal {
namespace {

TEST(Md5Hex, GivesTheReferenceDigests) {
  using namespace std::string_literals;
  const struct {
    // Held as std::string with its length, since two inputs contain a NUL at which a C string
    // would end. MD5 adds one byte and an 8-byte length and fills up to 64: 55 + 1 + 8 is exactly
    // one block, while 56 needs a second.
    std::string input;
    std::string_view digest;
  } cases[] = {
      // RFC 1321, appendix A.5.
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Padding boundaries: the length field fits, just fits, or needs one more block.
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      // NUL bytes are ordinary bytes.
      {"\0"s, "93b885adfe0da089cdf634904fd59f71"},
      {"a\0b"s, "70350f6027bce3713f6b76473084309b"},
      // The APOP example of RFC 1939.
      {"<1896.697170952@dbc.mtview.ca.us>tanstaaf", "c4c9334bac560ecc979e58001b3e22fb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Md5Hex(c.input), c.digest) << "input of " << c.input.size() << " bytes";
  }
}

TEST(Md5Hex, TakesBytesAsUnsignedValues) {
  std::string every_byte;
  // Where char is signed, the values from 128 up become negative; widened without a cast to
  // unsigned they would spoil the words of the block. The 256 bytes also fill four whole blocks
  // before the padding.
  for (int byte = 0; byte < 256; ++byte) every_byte += static_cast<char>(byte);
  EXPECT_EQ(Md5Hex(every_byte), "e2c865db4162bed963bfaa9ef6ac18f0");
}

}  // namespace
}  // namespace orvendal
