#include "auth/user_table.h"

#include "common/file_reading.h"
#include "common/line_reading.h"
#include "common/text_conversions.h"
#include "config/event_log.h"

namespace orvendal {

UserTableParse ParseUserTable(std::string_view content) {
  UserTableParse parse;
  TextLines lines(content);
  while (!lines.AtEndOfFile()) {
    const std::string_view line = lines.ReadLine();
    if (line.empty() || line.front() == '#') continue;
    UserEntry entry{std::string(NthField(line, 1, ' ')), std::string(NthField(line, 2, ' '))};
    if (entry.name.empty() || entry.password.empty()) ++parse.invalid_entries;
    parse.table.entries.push_back(std::move(entry));
  }
  return parse;
}

bool LoadUserTable(std::string_view path, const Settings& settings, UserTable& table) {
  const std::string quoted(path);
  const std::optional<std::string> content = ReadSmallFile(path);
  if (!content) {
    WriteLog(settings, "ERROR! Loading " + quoted + " file failed!");
    return false;
  }
  UserTableParse parse = ParseUserTable(*content);
  table = std::move(parse.table);
  for (int i = 0; i < parse.invalid_entries; ++i) {
    WriteLog(settings, "An invalid entry has been found in the " + quoted + " file!");
  }
  if (parse.invalid_entries > 0) return false;
  if (table.entries.empty()) {
    WriteLog(settings, "ERROR! No users found in the " + quoted + " file!");
    return false;
  }
  return true;
}

}  // namespace orvendal
