#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvendal {

// Where accounts are looked up: a passwd file and a group file in the
// system's format. No other name service is asked: a confined session
// reaches neither its modules nor its sockets.
struct AccountFiles {
  std::string passwd;
  std::string group;
};

// Lines longer than this make a lookup fail rather than read half a line.
inline constexpr std::size_t kAccountLineLimit = 1024 * 1024;

// What a passwd line says of an account.
struct PasswdEntry {
  std::string_view name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// "name:password:uid:gid:..." with decimal ids; nothing for a line of
// another form (a comment, an empty line, a "+"/"-" compat line, a gid not
// followed by the next field).
[[nodiscard]] std::optional<PasswdEntry> ParsePasswdLine(std::string_view line);

// "name:password:gid:member,member,...": the group's gid when the member
// list names user, nothing when it does not or the line has another form.
[[nodiscard]] std::optional<gid_t> GroupListing(std::string_view line, std::string_view user);

// The groups an account is in: the primary group of the first passwd entry
// of uid and every group that lists that entry's name as a member, as
// getgrouplist gives them from these files. Nothing when they cannot be
// known: a file cannot be read, a line is longer than kAccountLineLimit,
// or no entry has that uid.
[[nodiscard]] std::optional<std::vector<gid_t>> LookUpAccountGroups(const AccountFiles& files, uid_t uid);

}  // namespace orvendal
