#include "mailbox/account_groups.h"

#include <fcntl.h>

#include <charconv>
#include <cstdint>
#include <limits>

#include "common/line_reading.h"
#include "common/unique_fd.h"

namespace orvendal {
namespace {

// The next ':'-separated field of rest, which loses it and its colon;
// nothing when no colon follows it.
std::optional<std::string_view> TakeField(std::string_view& rest) {
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view field = rest.substr(0, colon);
  rest.remove_prefix(colon + 1);
  return field;
}

// Decimal digits only, no sign or blank, within 32 bits; (uid_t)-1 is no id.
std::optional<std::uint32_t> ParseId(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      value == std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return value;
}

// A name as the files write one: not empty, no comment or compat marker.
bool IsAccountName(std::string_view name) {
  return !name.empty() && name[0] != '#' && name[0] != '+' && name[0] != '-';
}

// Calls take(line) for every line of the file until it returns false. False
// when the file cannot be opened or a line is too long to be read whole.
template <typename Take>
bool ForEachLine(const std::string& path, Take take) {
  if (path.empty()) return false;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return false;
  FdLineReader reader(fd.Get());
  std::string line;
  while (const std::optional<std::uint64_t> length = reader.ReadLine(line, kAccountLineLimit)) {
    if (*length > kAccountLineLimit) return false;
    if (!take(std::string_view(line))) break;
  }
  return true;
}

}  // namespace

std::optional<PasswdEntry> ParsePasswdLine(std::string_view line) {
  std::string_view rest = line;
  const std::optional<std::string_view> name = TakeField(rest);
  if (!name || !IsAccountName(*name) || !TakeField(rest)) return std::nullopt;
  const std::optional<std::string_view> uid_field = TakeField(rest);
  const std::optional<std::string_view> gid_field = TakeField(rest);
  if (!uid_field || !gid_field) return std::nullopt;
  const std::optional<std::uint32_t> uid = ParseId(*uid_field);
  const std::optional<std::uint32_t> gid = ParseId(*gid_field);
  if (!uid || !gid) return std::nullopt;
  return PasswdEntry{.name = *name, .uid = *uid, .gid = *gid};
}

std::optional<gid_t> GroupListing(std::string_view line, std::string_view user) {
  std::string_view rest = line;
  const std::optional<std::string_view> name = TakeField(rest);
  if (!name || !IsAccountName(*name) || !TakeField(rest)) return std::nullopt;
  const std::optional<std::string_view> gid_field = TakeField(rest);
  if (!gid_field) return std::nullopt;
  const std::optional<std::uint32_t> gid = ParseId(*gid_field);
  if (!gid) return std::nullopt;
  for (std::string_view members = rest; !members.empty();) {
    const std::size_t comma = members.find(',');
    if (members.substr(0, comma) == user) return *gid;
    if (comma == std::string_view::npos) break;
    members.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

std::optional<std::vector<gid_t>> LookUpAccountGroups(const AccountFiles& files, uid_t uid) {
  std::string name;
  std::vector<gid_t> groups;
  const bool passwd_read = ForEachLine(files.passwd, [&](std::string_view line) {
    const std::optional<PasswdEntry> entry = ParsePasswdLine(line);
    if (!entry || entry->uid != uid) return true;
    name = entry->name;
    groups.push_back(entry->gid);
    return false;
  });
  if (!passwd_read || groups.empty()) return std::nullopt;
  const bool group_read = ForEachLine(files.group, [&](std::string_view line) {
    if (const std::optional<gid_t> gid = GroupListing(line, name)) groups.push_back(*gid);
    return true;
  });
  if (!group_read) return std::nullopt;
  return groups;
}

}  // namespace orvendal
