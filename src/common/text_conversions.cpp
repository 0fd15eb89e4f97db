/*
 * Converts between text and numbers and cuts text into pieces. Malformed input is not reported:
 * number reading stops at the first unusable byte, and rounding has one fixed result for
 * everything out of range. TrimText and NthField return views into the caller's text, which must
 * outlive them.
 */
#include "common/text_conversions.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace orvendal {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Above every radix used here, so the caller's single comparison stops at non-digits as well as
  // at digits too large for the radix.
  return 99;
}

double RadixPrefixValue(std::string_view digits, int radix) {
  std::uint64_t accumulated = 0;  // wraps like a 64-bit two's-complement integer
  for (char c : digits) {
    const int digit = DigitValue(c);
    if (digit >= radix) break;
    // Unsigned arithmetic makes overflow wrap instead of being undefined. Sixteen F digits fill
    // all 64 bits and come out as -1.
    accumulated = accumulated * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
  }
  return static_cast<double>(static_cast<std::int64_t>(accumulated));
}

}  // namespace

double TextToNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.empty()) return 0.0;

  if (text.size() >= 2 && text[0] == '&') {
    switch (text[1]) {
      case 'H': case 'h': return RadixPrefixValue(text.substr(2), 16);
      case 'O': case 'o': return RadixPrefixValue(text.substr(2), 8);
      case 'B': case 'b': return RadixPrefixValue(text.substr(2), 2);
      default: break;
    }
  }

  // strtod needs a terminated copy; it stops at the first NUL like at any
  // other byte that continues no number. The program never changes its
  // locale, so strtod reads the POSIX form.
  std::string copy(text);
  // strtod knows only e and E as decimal exponent letters: "1d3" becomes "1e3" and gives 1000.
  for (char& c : copy) {
    if (c == 'd') c = 'e';
    else if (c == 'D') c = 'E';
  }
  return std::strtod(copy.c_str(), nullptr);
}

std::int32_t RoundToInt(double value) {
  constexpr std::int32_t kOutOfRange = std::numeric_limits<std::int32_t>::min();
  if (std::isnan(value)) return kOutOfRange;
  const double rounded = std::nearbyint(value);  // default mode: halves to even
  // Tested after rounding, because 2147483647.5 rounds up to 2147483648 and no longer fits, while
  // 2147483647.4 does. Casting an unrepresentable value would be undefined.
  if (rounded < -2147483648.0 || rounded > 2147483647.0) return kOutOfRange;
  return static_cast<std::int32_t>(rounded);
}

std::string IntToText(std::int64_t value) { return std::to_string(value); }

std::string RealToText(double value) {
  char buffer[64];
  // Sixteen significant digits print 0.1 as "0.1"; seventeen would show 0.10000000000000001.
  const int length = std::snprintf(buffer, sizeof buffer, "%.16g", value);
  std::string text(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string_view TrimText(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  return text;
}

std::string UpperText(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string_view NthField(std::string_view text, int n, char separator) {
  if (n < 1) return {};
  std::size_t start = 0;
  for (int field = 1; field < n; ++field) {
    const std::size_t next = text.find(separator, start);
    // Too few separators end the search here. Adjacent separators enclose an empty field: in "a
    // b" split at blanks, field 2 is empty and field 3 is "b".
    if (next == std::string_view::npos) return {};
    start = next + 1;
  }
  const std::size_t end = text.find(separator, start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace orvendal
