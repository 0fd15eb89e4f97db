#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvendal {

// The whole content of a small administrator's file (configuration, user
// table), read up to the size it had when it was opened; nothing when it
// cannot be opened or read, or is a folder.
[[nodiscard]] std::optional<std::string> ReadSmallFile(std::string_view path);

}  // namespace orvendal
