#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "mailbox/account_groups.h"

namespace orvendal {

// Someone who reads files, as a file's mode bits see them: the owner class
// when the reader's uid owns the file, else the group class when one of its
// groups is the file's group, else the other class. Only the one class that
// applies counts, as the kernel checks it.
struct ModeReader {
  uid_t uid = 0;
  std::vector<gid_t> groups;

  [[nodiscard]] bool MayRead(mode_t mode, uid_t file_uid, gid_t file_gid) const;
};

// The owner of a mailbox folder as a reader of its files: the account of
// the folder's uid, with the groups that account is in by the account files
// (never the folder's group as such: a folder of alice in the server's
// group does not put alice in it). The groups are looked up once, and only
// when a file's mode bits need them: a file of another uid whose group and
// other bits differ about reading. When they cannot be known (no account
// files, no entry for the uid) such a file counts as unreadable. An owner
// that is the superuser reads everything; a default one reads nothing.
class MailboxOwner {
 public:
  MailboxOwner() = default;
  MailboxOwner(uid_t uid, AccountFiles files);

  [[nodiscard]] bool MayRead(mode_t mode, uid_t file_uid, gid_t file_gid) const;

 private:
  bool known_ = false;
  uid_t uid_ = 0;
  AccountFiles files_;
  mutable bool looked_up_ = false;
  mutable std::optional<ModeReader> reader_;  // once the groups are known
};

// This process as a reader: its effective uid, effective and supplementary
// groups; it reads everything when it may override read permission
// (CAP_DAC_OVERRIDE or CAP_DAC_READ_SEARCH in its effective set). Each is
// asked of the kernel once, and only when a file needs it: the groups when
// the file is not the process's own, the capabilities when the mode bits
// keep the process out. A scan of files the process owns asks for the uid
// alone.
class ProcessReader {
 public:
  [[nodiscard]] bool MayRead(mode_t mode, uid_t file_uid, gid_t file_gid) const;

 private:
  [[nodiscard]] bool ReadsEverything() const;

  mutable std::optional<uid_t> uid_;
  mutable std::optional<std::vector<gid_t>> groups_;
  mutable std::optional<bool> reads_everything_;
};

}  // namespace orvendal
