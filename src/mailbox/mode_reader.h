#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace orvendal {

// Someone who reads files, as a file's mode bits see them: the owner class
// when the reader's uid owns the file, else the group class when one of its
// groups is the file's group, else the other class. Only the one class that
// applies counts, as the kernel checks it.
struct ModeReader {
  uid_t uid = 0;
  std::vector<gid_t> groups;
  bool reads_everything = false;  // no mode bit keeps this reader out

  [[nodiscard]] bool MayRead(mode_t mode, uid_t file_uid, gid_t file_gid) const;
};

// The owner of a mailbox folder with the folder's uid and gid. An owner that
// is the superuser reads everything.
[[nodiscard]] ModeReader FolderOwner(uid_t folder_uid, gid_t folder_gid);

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
