#pragma once

#include <string_view>

namespace orvendal {

// Byte-for-byte equality with equal length, in a time that does not depend
// on where the texts differ (only on their lengths).
[[nodiscard]] bool SecretsEqual(std::string_view a, std::string_view b);

}  // namespace orvendal
