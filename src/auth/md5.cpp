/*
 * Computes the MD5 digest of a byte string as 32 lower-case hex digits. Md5Hex feeds the input
 * into an Md5State, where Feed gathers 64-byte blocks and Compress mixes each full one into the
 * four chain words. Md5Hex then adds the padding and the length, compresses the last block or two,
 * and prints the chain before wiping the state.
 */
#include "auth/md5.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvendal {
namespace {

constexpr std::size_t kBlockSize = 64;
constexpr std::size_t kLengthOffset = 56;  // where the bit count starts in the last block

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr std::array<std::uint32_t, 64> kShifts{
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,  // round 1
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,  // round 2
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,  // round 3
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,  // round 4
};

constexpr std::array<std::uint32_t, 64> kSines{
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// The count must be from 1 to 31, since shifting by 32 is undefined; the entries of kShifts run
// from 4 to 23.
constexpr std::uint32_t RotateLeft(std::uint32_t value, std::uint32_t count) {
  return (value << count) | (value >> (32 - count));
}

struct Md5State {
  std::array<std::uint32_t, 4> chain{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::uint64_t bit_count = 0;
  std::array<unsigned char, kBlockSize> block{};
  std::size_t block_used = 0;
};

void Compress(std::array<std::uint32_t, 4>& chain, const unsigned char* block) {
  std::uint32_t words[16];
  for (std::size_t i = 0; i < 16; ++i) {
    // Building words from single bytes makes the result independent of the host's byte order. The
    // casts keep a high byte from being shifted into an int's sign bit.
    words[i] = static_cast<std::uint32_t>(block[4 * i]) | static_cast<std::uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(block[4 * i + 2]) << 16 | static_cast<std::uint32_t>(block[4 * i + 3]) << 24;
  }
  std::uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3];
  for (std::uint32_t i = 0; i < 64; ++i) {
    std::uint32_t mixed;
    std::uint32_t word;
    if (i < 16) {
      mixed = (b & c) | (~b & d);
      word = i;
    } else if (i < 32) {
      mixed = (d & b) | (~d & c);
      // Each round visits all 16 words in its own order: this one starts with words 1 and 6 (81
      // and 86 modulo 16).
      word = (5 * i + 1) % 16;
    } else if (i < 48) {
      mixed = b ^ c ^ d;
      word = (3 * i + 5) % 16;
    } else {
      mixed = c ^ (b | ~d);
      word = (7 * i) % 16;
    }
    const std::uint32_t rotated = RotateLeft(a + mixed + kSines[i] + words[word], kShifts[i]);
    // The rotated sum must be taken before a is overwritten, and c must receive b before b
    // changes.
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
  chain[0] += a;
  chain[1] += b;
  chain[2] += c;
  chain[3] += d;
}

// Leaves block_used below 64, which the padding relies on: 100 bytes compress one block and leave
// 36 waiting. With a count of 0 the pointer is never touched.
void Feed(Md5State& state, const unsigned char* bytes, std::size_t count) {
  state.bit_count += static_cast<std::uint64_t>(count) * 8;
  while (count > 0) {
    const std::size_t taken = std::min(count, kBlockSize - state.block_used);
    std::memcpy(state.block.data() + state.block_used, bytes, taken);
    state.block_used += taken;
    bytes += taken;
    count -= taken;
    if (state.block_used == kBlockSize) {
      Compress(state.chain, state.block.data());
      state.block_used = 0;
    }
  }
}

}  // namespace

std::string Md5Hex(std::string_view bytes) {
  Md5State state;
  Feed(state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());

  // Padding: 0x80, zeros up to the length field, the bit count little-endian.
  const std::uint64_t bit_count = state.bit_count;
  state.block[state.block_used++] = 0x80;
  // With 55 bytes left, the marker makes 56 and the length still fits. With 56 it makes 57, so
  // this block is closed and the length goes into another.
  if (state.block_used > kLengthOffset) {
    std::memset(state.block.data() + state.block_used, 0, kBlockSize - state.block_used);
    Compress(state.chain, state.block.data());
    state.block_used = 0;
  }
  std::memset(state.block.data() + state.block_used, 0, kLengthOffset - state.block_used);
  for (std::size_t i = 0; i < 8; ++i) {
    state.block[kLengthOffset + i] = static_cast<unsigned char>(bit_count >> (8 * i));
  }
  Compress(state.chain, state.block.data());

  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (const std::uint32_t word : state.chain) {
    for (std::size_t i = 0; i < 4; ++i) {
      // Low byte first, so a word 0x67452301 prints as 01234567.
      const auto byte = static_cast<unsigned char>(word >> (8 * i));
      hex += kHexDigits[byte >> 4];
      hex += kHexDigits[byte & 0xF];
    }
  }
  // The state may have held a password; leave nothing of it behind.
  volatile unsigned char* wipe = reinterpret_cast<volatile unsigned char*>(&state);
  // Volatile writes keep the compiler from dropping stores to an object about to disappear. The
  // hex text must be complete by now, as this clears the chain.
  for (std::size_t i = 0; i < sizeof state; ++i) wipe[i] = 0;
  return hex;
}

}  // namespace orvendal
