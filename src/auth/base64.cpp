#include "auth/base64.h"

#include <cstddef>

namespace orvendal {

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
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
    const unsigned b1 = left == 2 ? byte(in + 1) : 0;
    encoded[out++] = kAlphabet[b0 >> 2];
    encoded[out++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    if (left == 2) encoded[out] = kAlphabet[(b1 & 15) << 2];
  }
  return encoded;
}

}  // namespace orvendal
