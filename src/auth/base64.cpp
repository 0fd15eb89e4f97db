/*
 * Converts bytes to Base64 text and back, three bytes to four characters. The decoder ends by
 * encoding its result again and refusing any difference, so it depends on the encoder being exact:
 * TR== would yield the same byte as TQ==, but only TQ== is accepted.
 */
#include "auth/base64.h"

#include <cstddef>
#include <cstdint>

namespace orvendal {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six bits a character stands for; -1 for a character outside the alphabet.
int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // Rounds up to whole groups, so 4 bytes give 8 characters. Filling with "=" first means the tail
  // code writes no padding itself.
  std::string encoded((bytes.size() + 2) / 3 * 4, '=');
  const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t in = 0;
  std::size_t out = 0;
  for (; in + 3 <= bytes.size(); in += 3) {
    const unsigned b0 = byte(in), b1 = byte(in + 1), b2 = byte(in + 2);
    encoded[out++] = kAlphabet[b0 >> 2];
    encoded[out++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    encoded[out++] = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
    encoded[out++] = kAlphabet[b2 & 63];
  }
  const std::size_t left = bytes.size() - in;
  if (left > 0) {
    const unsigned b0 = byte(in);
    // A missing second byte counts as zero bits: "M" alone gives TQ==.
    const unsigned b1 = left == 2 ? byte(in + 1) : 0;
    encoded[out++] = kAlphabet[b0 >> 2];
    encoded[out++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    if (left == 2) encoded[out] = kAlphabet[(b1 & 15) << 2];
  }
  return encoded;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Stops at two; a third "=" reaches SextetOf and is refused.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string decoded;
  decoded.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int sextet = SextetOf(text[i]);
    if (sextet < 0) return std::nullopt;
    // Old bits may fall off the top, as at most the low 12 are still needed.
    bits = (bits << 6) | static_cast<std::uint32_t>(sextet);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      decoded += static_cast<char>((bits >> bit_count) & 0xFFu);
    }
  }
  // Leftover bits must be zero, or two texts would decode alike.
  if (Base64Encode(decoded) != text) return std::nullopt;
  return decoded;
}

}  // namespace orvendal
