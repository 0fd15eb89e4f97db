#include "admin/service_account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace orvendal {
namespace {

constexpr std::string_view kDefaultAccountName = "orvendal";
constexpr int kMaxGroups = 1024;

// The entry lies in storage that a later getpwnam or getpwuid call may overwrite, so everything
// needed is copied out here.
std::optional<ServiceAccount> AccountOf(const passwd* entry) {
  if (entry == nullptr) return std::nullopt;
  ServiceAccount account{entry->pw_name, entry->pw_uid, entry->pw_gid, {}};
  std::vector<gid_t> groups(kMaxGroups);
  int count = kMaxGroups;
  // On failure count may hold the number of groups needed, which can exceed the vector; set to 0,
  // it leaves just the primary group added below.
  if (::getgrouplist(entry->pw_name, entry->pw_gid, groups.data(), &count) < 0) count = 0;
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  if (std::find(groups.begin(), groups.end(), entry->pw_gid) == groups.end()) groups.push_back(entry->pw_gid);
  account.groups = std::move(groups);
  return account;
}

std::string RightsText(unsigned rights) {
  std::string text;
  const std::array<std::pair<unsigned, std::string_view>, 3> names{
      {{kReadRight, "read"}, {kWriteRight, "write"}, {kSearchRight, "search"}}};
  for (const auto& [right, name] : names) {
    if ((rights & right) == 0) continue;
    if (!text.empty()) text += '/';
    text += name;
  }
  return text;
}

}  // namespace

std::optional<ServiceAccount> FindAccount(std::string_view name) {
  return AccountOf(::getpwnam(std::string(name).c_str()));
}

ServiceAccount DefaultServiceAccount() {
  // Falls back from the named account to the user running the check, then to bare ids when that
  // user has no passwd entry, so the caller gets an account in any case.
  if (std::optional<ServiceAccount> account = FindAccount(kDefaultAccountName)) return *account;
  if (std::optional<ServiceAccount> account = AccountOf(::getpwuid(::geteuid()))) return *account;
  return ServiceAccount{"uid " + std::to_string(::geteuid()), ::geteuid(), ::getegid(), {::getegid()}};
}

std::string AccountName(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? std::string(entry->pw_name) : "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  const group* entry = ::getgrgid(gid);
  return entry != nullptr ? std::string(entry->gr_name) : "gid " + std::to_string(gid);
}

bool BitsAllow(const ServiceAccount& account, const struct stat& status, unsigned rights) {
  if (account.uid == 0) {
    // Root passes every check but the search of a file that nobody may search.
    const bool any_search = (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    return (rights & kSearchRight) == 0 || S_ISDIR(status.st_mode) || any_search;
  }
  unsigned granted = 0;
  // Just one class of bits applies, as in the kernel: an owner is refused what the owner bits lack
  // even if group or others have it. For mode 0640 a group member is granted 4, so a request for 6
  // fails.
  if (status.st_uid == account.uid) {
    granted = (status.st_mode >> 6) & 7u;
  } else if (std::find(account.groups.begin(), account.groups.end(), status.st_gid) != account.groups.end()) {
    granted = (status.st_mode >> 3) & 7u;
  } else {
    granted = status.st_mode & 7u;
  }
  return (granted & rights) == rights;
}

std::optional<std::string> AccessProblem(const ServiceAccount& account, const std::string& path, unsigned rights,
                                         bool want_folder) {
  // Every folder on the way must be searchable.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) return folder + " is missing";
    if (!S_ISDIR(status.st_mode)) return folder + " is not a folder";
    if (!BitsAllow(account, status, kSearchRight)) return folder + " is not searchable by " + account.name;
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return path + " is missing";
  if (want_folder && !S_ISDIR(status.st_mode)) return path + " is not a folder";
  if (!want_folder && !S_ISREG(status.st_mode)) return path + " is not a regular file";
  if (!BitsAllow(account, status, rights)) {
    return path + " does not give " + account.name + " the " + RightsText(rights) + " rights it needs";
  }
  return std::nullopt;
}

}  // namespace orvendal
