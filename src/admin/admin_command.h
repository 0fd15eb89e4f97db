#pragma once

#include <span>
#include <string_view>

namespace orvendal {

// The administrator's program: "check" and "hash" with their options (see
// orvendal-admin(8)). The paths are the built-in ones unless options name
// others. Returns the exit status.
[[nodiscard]] int RunAdminCommand(std::span<const std::string_view> arguments, std::string_view config_file,
                                  std::string_view users_file);

}  // namespace orvendal
