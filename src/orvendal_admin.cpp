#include <string_view>
#include <vector>

#include "admin/admin_command.h"
#include "common/build_options.h"

// The administrator's program; the server itself takes no arguments.
int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  return orvendal::RunAdminCommand(arguments, orvendal::kConfigFilePath, orvendal::kUsersFilePath);
}
