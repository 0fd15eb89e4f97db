#include "auth/user_table.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/file_reading.h"
#include "common/text_conversions.h"
#include "config/event_log.h"

namespace orvendal {
namespace {

// The line that starts at offset, without its LF and one CR before it (or
// one CR at the very end of the text): the line rule of every reader. next
// gets the offset of the line after it.
std::string_view LineAt(std::string_view text, std::size_t offset, std::size_t* next = nullptr) {
  const std::size_t rest = text.size() - offset;
  const char* start = text.data() + offset;
  const auto* lf = static_cast<const char*>(std::memchr(start, '\n', rest));
  std::size_t length = lf != nullptr ? static_cast<std::size_t>(lf - start) : rest;
  if (next != nullptr) *next = offset + length + (lf != nullptr ? 1 : 0);
  if (length > 0 && start[length - 1] == '\r') --length;
  return {start, length};
}

UserEntry SplitEntry(std::string_view line) { return {NthField(line, 1, ' '), NthField(line, 2, ' ')}; }

}  // namespace

UserEntries::UserEntries(std::initializer_list<UserEntry> entries) : owns_text_(true) {
  for (const UserEntry& entry : entries) {
    line_starts_.push_back(static_cast<std::uint32_t>(owned_text_.size()));
    owned_text_.append(entry.name).append(1, ' ').append(entry.password).append(1, '\n');
  }
}

UserEntry UserEntries::operator[](std::size_t index) const { return SplitEntry(LineAt(Text(), line_starts_[index])); }

bool UserEntries::NamedAt(std::size_t offset, std::string_view name) const {
  const std::string_view text = Text();
  if (name.size() > text.size() - offset || std::memcmp(text.data() + offset, name.data(), name.size()) != 0) {
    return false;
  }
  // The line begins with the name: it is the entry's name when the first
  // field ends right after it, at a blank or at the line's end (an LF, one CR
  // before an LF or at the end of the text, or the end of the text itself).
  const std::size_t after = offset + name.size();
  const bool ends_with_cr = name.back() == '\r';
  if (after == text.size()) return !ends_with_cr;
  switch (text[after]) {
    case ' ':
      return true;
    case '\n':
      return !ends_with_cr;
    case '\r':
      return after + 1 == text.size() || text[after + 1] == '\n';
    default:
      return false;
  }
}

std::optional<UserEntry> UserEntries::LastNamed(std::string_view name) const {
  // No entry's name is empty in a usable table, and none holds a blank or LF.
  if (name.empty()) {
    std::optional<UserEntry> found;
    for (const UserEntry entry : *this) {
      if (entry.name.empty()) found = entry;
    }
    return found;
  }
  if (name.find_first_of(" \n") != std::string_view::npos) return std::nullopt;
  for (std::size_t index = line_starts_.size(); index-- > 0;) {
    if (NamedAt(line_starts_[index], name)) return (*this)[index];
  }
  return std::nullopt;
}

void UserEntries::AdoptText(std::string text) {
  owned_text_ = std::move(text);
  owns_text_ = true;
}

UserTableParse ParseUserTable(std::string_view content) {
  UserTableParse parse;
  std::vector<std::uint32_t> line_starts;
  std::size_t offset = 0;
  while (offset < content.size()) {
    const std::size_t start = offset;
    const std::string_view line = LineAt(content, start, &offset);
    if (line.empty() || line.front() == '#') continue;
    if (start > kMaxUserTableBytes) {
      ++parse.invalid_entries;
      continue;
    }
    // Name and password are the fields before and after the first blank;
    // either may be empty.
    const auto* blank = static_cast<const char*>(std::memchr(line.data(), ' ', line.size()));
    const bool valid = line.front() != ' ' && blank != nullptr && blank + 1 < line.data() + line.size() &&
                       blank[1] != ' ';
    if (!valid) ++parse.invalid_entries;
    line_starts.push_back(static_cast<std::uint32_t>(start));
  }
  parse.table.entries = UserEntries(content, std::move(line_starts));
  return parse;
}

bool LoadUserTable(std::string_view path, const Settings& settings, UserTable& table) {
  const std::string quoted(path);
  std::optional<std::string> content = ReadSmallFile(path);
  if (!content || content->size() > kMaxUserTableBytes) {
    WriteLog(settings, "ERROR! Loading " + quoted + " file failed!");
    return false;
  }
  UserTableParse parse = ParseUserTable(*content);
  table = std::move(parse.table);
  table.entries.AdoptText(std::move(*content));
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
