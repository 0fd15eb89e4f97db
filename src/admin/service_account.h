#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvendal {

// The account the super-server runs the server as, for judging by the
// permission bits whether it may use a file. Access control lists and
// capabilities other than root's are not looked at.
struct ServiceAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // every group, the primary one included
};

// The account of that name; nothing when the system has none.
[[nodiscard]] std::optional<ServiceAccount> FindAccount(std::string_view name);

// The account "orvendal" when it exists, else the account running the check.
[[nodiscard]] ServiceAccount DefaultServiceAccount();

// The name of the account or group with that id, or "uid N" / "gid N" when
// the system has none.
[[nodiscard]] std::string AccountName(uid_t uid);
[[nodiscard]] std::string GroupName(gid_t gid);

// Rights asked of a file, as in its permission bits.
enum AccessRight : unsigned { kReadRight = 4, kWriteRight = 2, kSearchRight = 1 };

// What is wrong with the account using the path with the rights asked:
// a folder on the way it cannot search, a missing path, the wrong kind of
// file, a right it lacks. Nothing when all is well.
[[nodiscard]] std::optional<std::string> AccessProblem(const ServiceAccount& account, const std::string& path,
                                                       unsigned rights, bool want_folder);

// Whether the permission bits grant the account the rights on the file.
[[nodiscard]] bool BitsAllow(const ServiceAccount& account, const struct stat& status, unsigned rights);

}  // namespace orvendal
