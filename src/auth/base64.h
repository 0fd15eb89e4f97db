#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvendal {

// Standard Base64 (RFC 4648 section 4) of every byte of the text, with "="
// padding and no line breaks; the empty text gives the empty text.
[[nodiscard]] std::string Base64Encode(std::string_view bytes);

// The bytes whose Base64Encode is exactly the text; nothing for any other
// text (wrong length, other characters, missing or misplaced padding, unused
// bits set), so a decoded text always encodes back to the client's bytes.
[[nodiscard]] std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace orvendal
