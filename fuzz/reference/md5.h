/*
 * Hashes a byte string in one call and returns 32 lowercase hex characters. A padded copy of the
 * input is consumed in 64-byte blocks, each mixed into four 32-bit words that carry over to the
 * next block, so blocks must run in order.
 */
#pragma once

// A second MD5, written only to check the server's: it pads the whole
// message up front and derives its constants from the sine table of RFC 1321
// instead of listing them, so a typo in either one shows as a mismatch.

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvendal::reference {

inline std::string Md5HexReference(std::string_view text) {
  // Built once, on the first call; the sine of a nonzero whole number of radians stays below 1 in
  // magnitude, so each product fits 32 bits.
  static const std::array<std::uint32_t, 64> sines = [] {
    std::array<std::uint32_t, 64> table{};
    for (int i = 0; i < 64; ++i) {
      table[static_cast<std::size_t>(i)] =
          static_cast<std::uint32_t>(std::floor(std::fabs(std::sin(static_cast<double>(i + 1))) * 4294967296.0));
    }
    return table;
  }();
  static constexpr std::array<int, 16> shifts{7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

  std::vector<std::uint8_t> message(text.begin(), text.end());
  const std::uint64_t bits = static_cast<std::uint64_t>(text.size()) * 8;
  // The marker byte goes in even when the length already fits: 56 bytes become 57, are zero-filled
  // to 120, and end at 128 with the length.
  message.push_back(0x80);
  while (message.size() % 64 != 56) message.push_back(0);
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));

  std::uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (std::size_t block = 0; block < message.size(); block += 64) {
    std::uint32_t word[16];
    for (int i = 0; i < 16; ++i) {
      const std::size_t at = block + 4 * static_cast<std::size_t>(i);
      word[i] = static_cast<std::uint32_t>(message[at]) | static_cast<std::uint32_t>(message[at + 1]) << 8 |
                static_cast<std::uint32_t>(message[at + 2]) << 16 | static_cast<std::uint32_t>(message[at + 3]) << 24;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t mix;
      int index;
      switch (i / 16) {
        case 0: mix = (b & c) | (~b & d); index = i; break;
        case 1: mix = (d & b) | (~d & c); index = (5 * i + 1) % 16; break;
        case 2: mix = b ^ c ^ d; index = (3 * i + 5) % 16; break;
        default: mix = c ^ (b | ~d); index = (7 * i) % 16; break;
      }
      const std::uint32_t sum = a + mix + sines[static_cast<std::size_t>(i)] + word[index];
      // Each round cycles through its own four shifts: step 21 is in round 1, column 1, so it
      // takes shifts[5], which is 9.
      const int shift = shifts[static_cast<std::size_t>((i / 16) * 4 + i % 4)];
      a = d;
      d = c;
      c = b;
      // Must come last, since c needs the old b; shifts lie between 4 and 23, so neither shift
      // count reaches 32.
      b = b + ((sum << shift) | (sum >> (32 - shift)));
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
  }

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint32_t value : state) {
    for (int i = 0; i < 4; ++i) {
      // Low byte first: a word 0x67452301 prints as 01234567.
      const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
  }
  return hex;
}

}  // namespace orvendal::reference
