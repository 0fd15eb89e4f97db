#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvendal {

// One configuration file serves every port, so the super-server's command
// line says which TLS mode a port has: the arguments of exactly the forms
// "TLSMODE=<value>" and "TLSREQUIRED=<value>" (key in capitals, no blank
// before the "="), in their order. Every other argument is ignored, as the
// server has always ignored its command line.
[[nodiscard]] std::vector<std::string> SettingOverrides(std::span<const char* const> arguments);

// Whether one argument is of those forms.
[[nodiscard]] bool IsSettingOverride(std::string_view argument);

}  // namespace orvendal
