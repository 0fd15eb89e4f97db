#pragma once

#include <string>
#include <string_view>

namespace orvendal {

// Standard Base64 (RFC 4648 section 4) of every byte of the text, with "="
// padding and no line breaks; the empty text gives the empty text.
[[nodiscard]] std::string Base64Encode(std::string_view bytes);

}  // namespace orvendal
