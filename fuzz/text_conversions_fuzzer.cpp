// The text conversions over any text and any number: no undefined behaviour,
// and the round trips that hold.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "common/text_conversions.h"
#include "fuzz_check.h"

namespace {

using orvendal::IntToText;
using orvendal::NthField;
using orvendal::RealToText;
using orvendal::RoundToInt;
using orvendal::TextToNumber;

bool SameNumber(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

std::int32_t ExpectedRound(double value) {
  if (std::isnan(value)) return std::numeric_limits<std::int32_t>::min();
  // Down to the integer below, then up when more than half is left, or
  // exactly half and the integer below is odd.
  double rounded = std::floor(value);
  const double rest = value - rounded;
  if (rest > 0.5 || (rest == 0.5 && std::fmod(rounded, 2.0) != 0)) rounded += 1;
  if (rounded < -2147483648.0 || rounded > 2147483647.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(rounded);
}

// Digits of value in the given base, as the "&H", "&O" and "&B" forms take them.
std::string Digits(std::uint64_t value, unsigned base) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789ABCDEF"[value % base]);
    value /= base;
  } while (value != 0);
  return digits;
}

void CheckText(std::string_view text) {
  const double number = TextToNumber(text);
  (void)RoundToInt(number);
  FUZZ_CHECK(SameNumber(TextToNumber(" " + std::string(text)), number));
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos || text[first] != '&') {
    // "d" is an exponent letter like "e".
    std::string with_e(text);
    for (char& c : with_e) {
      if (c == 'd') c = 'e';
      if (c == 'D') c = 'E';
    }
    FUZZ_CHECK(SameNumber(TextToNumber(with_e), number));
  }

  const std::string_view trimmed = orvendal::TrimText(text);
  FUZZ_CHECK(text.find(trimmed) != std::string_view::npos);
  FUZZ_CHECK(!trimmed.starts_with(' ') && !trimmed.ends_with(' ') && !trimmed.ends_with('\0'));
  FUZZ_CHECK(orvendal::TrimText(trimmed) == trimmed);

  const std::string upper = orvendal::UpperText(text);
  FUZZ_CHECK(upper.size() == text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    FUZZ_CHECK(upper[i] == (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c));
  }

  // The fields joined at the separator give the text back.
  for (const char separator : {' ', text.empty() ? '=' : text.front()}) {
    const int fields = static_cast<int>(std::count(text.begin(), text.end(), separator)) + 1;
    std::string joined;
    for (int n = 1; n <= fields; ++n) {
      if (n > 1) joined += separator;
      joined += NthField(text, n, separator);
    }
    FUZZ_CHECK(joined == text);
    FUZZ_CHECK(NthField(text, fields + 1, separator).empty());
    FUZZ_CHECK(NthField(text, 0, separator).empty() && NthField(text, -1, separator).empty());
  }
}

void CheckNumbers(double real, std::int64_t integer, std::uint64_t bits) {
  FUZZ_CHECK(RoundToInt(real) == ExpectedRound(real));

  // At most 16 significant digits, so a text read back prints the same.
  const std::string text = RealToText(real);
  char printed[64];
  std::snprintf(printed, sizeof printed, "%.16g", real);
  std::string expected = printed;
  if (expected.ends_with('.')) expected.pop_back();
  FUZZ_CHECK(text == expected);
  const double reread = TextToNumber(text);
  if (std::isfinite(real) && std::isinf(reread)) {
    // The largest doubles round up at 16 digits past the largest double,
    // which reads back as infinity; no other finite value does.
    FUZZ_CHECK(std::fabs(real) > 1.797693134862315e308);
  } else {
    FUZZ_CHECK(std::isnan(real) ? std::isnan(reread) : RealToText(reread) == text);
    if (std::isfinite(real) && real != 0) FUZZ_CHECK(std::fabs(reread - real) <= std::fabs(real) * 1e-15);
  }

  char decimal[32];
  std::snprintf(decimal, sizeof decimal, "%" PRId64, integer);
  FUZZ_CHECK(IntToText(integer) == decimal);
  FUZZ_CHECK(TextToNumber(IntToText(integer)) == static_cast<double>(integer));
  const auto small = static_cast<std::int32_t>(integer);
  FUZZ_CHECK(RoundToInt(TextToNumber(IntToText(small))) == small);

  // Prefixed digits are a 64-bit two's-complement number.
  const auto as_signed = static_cast<double>(static_cast<std::int64_t>(bits));
  FUZZ_CHECK(TextToNumber("&H" + Digits(bits, 16)) == as_signed);
  FUZZ_CHECK(TextToNumber("&h" + Digits(bits, 16) + "xyz") == as_signed);
  FUZZ_CHECK(TextToNumber("&O" + Digits(bits, 8)) == as_signed);
  FUZZ_CHECK(TextToNumber("&B" + Digits(bits, 2)) == as_signed);
  // The C form agrees while the value is exact and no digit D turns into E.
  const std::string hex = Digits(bits, 16);
  if (bits >> 53 == 0 && hex.find('D') == std::string::npos) FUZZ_CHECK(TextToNumber("0x" + hex) == as_signed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  double real = 0;
  std::uint64_t bits = input.ConsumeIntegral<std::uint64_t>();
  std::memcpy(&real, &bits, sizeof real);
  const auto integer = input.ConsumeIntegral<std::int64_t>();
  CheckNumbers(real, integer, bits);
  CheckText(input.ConsumeRemainingBytesAsString());
  return 0;
}
