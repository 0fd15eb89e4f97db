#pragma once

#include <string>
#include <string_view>

namespace orvendal {

// The MD5 digest (RFC 1321) of every byte of the text, as 32 lower-case
// hexadecimal digits.
[[nodiscard]] std::string Md5Hex(std::string_view bytes);

}  // namespace orvendal
