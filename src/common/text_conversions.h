#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvendal {

// Lenient number reading: leading blanks skipped; "&H", "&O", "&B" prefixes
// read hexadecimal, octal or binary digits as a 64-bit two's-complement
// integer; otherwise "d"/"D" count as exponent letters and the longest prefix
// strtod accepts is the value. Text that starts no number gives 0.
[[nodiscard]] double TextToNumber(std::string_view text);

// Nearest integer, halves to the even neighbour. NaN and values outside the
// 32-bit range give INT32_MIN.
[[nodiscard]] std::int32_t RoundToInt(double value);

// "%d" of the value.
[[nodiscard]] std::string IntToText(std::int64_t value);

// "%.16g" of the value, without a trailing decimal point.
[[nodiscard]] std::string RealToText(double value);

// Removes leading blanks, and trailing blanks and NUL bytes.
[[nodiscard]] std::string_view TrimText(std::string_view text);

// ASCII a-z to A-Z; every other byte stays.
[[nodiscard]] std::string UpperText(std::string_view text);

// Field n (from 1) of the text split at every single occurrence of the
// separator; empty for n past the last field and for n below 1.
[[nodiscard]] std::string_view NthField(std::string_view text, int n, char separator);

}  // namespace orvendal
