/*
 * Copies out of an argument list, unchanged and in order, the strings that start with one of two
 * case-sensitive prefixes.
 */
#include "config/setting_overrides.h"

#include <array>
#include <string_view>

namespace orvendal {

bool IsSettingOverride(std::string_view argument) {
  constexpr std::array<std::string_view, 2> kPrefixes{"TLSMODE=", "TLSREQUIRED="};
  for (const std::string_view prefix : kPrefixes) {
    if (argument.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<std::string> SettingOverrides(std::span<const char* const> arguments) {
  std::vector<std::string> overrides;
  for (const char* argument : arguments) {
    // A string_view cannot be built from a null pointer, so null is tested first.
    if (argument != nullptr && IsSettingOverride(argument)) overrides.emplace_back(argument);
  }
  return overrides;
}

}  // namespace orvendal
