#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"

namespace orvendal {

struct UserEntry {
  std::string name;
  std::string password;
};

// The accounts in the order of the user table file; names may repeat.
struct UserTable {
  std::vector<UserEntry> entries;
};

struct UserTableParse {
  UserTable table;
  int invalid_entries = 0;  // lines with an empty name or password (kept in the table)
};

// Splits a user table file's content: one "name password" entry a line, lines
// that are empty or start with "#" skipped, fields split at single blanks.
[[nodiscard]] UserTableParse ParseUserTable(std::string_view content);

// Reads the user table file, logs every complaint, and returns false when the
// table may not be used (file unreadable, an invalid entry, no entry at all).
[[nodiscard]] bool LoadUserTable(std::string_view path, const Settings& settings, UserTable& table);

}  // namespace orvendal
