#include "config/setting_overrides.h"

#include <array>
#include <string_view>

namespace orvendal {

std::vector<std::string> SettingOverrides(std::span<const char* const> arguments) {
  constexpr std::array<std::string_view, 2> kPrefixes{"TLSMODE=", "TLSREQUIRED="};
  std::vector<std::string> overrides;
  for (const char* argument : arguments) {
    if (argument == nullptr) continue;
    const std::string_view text(argument);
    for (const std::string_view prefix : kPrefixes) {
      if (text.starts_with(prefix)) {
        overrides.emplace_back(text);
        break;
      }
    }
  }
  return overrides;
}

}  // namespace orvendal
