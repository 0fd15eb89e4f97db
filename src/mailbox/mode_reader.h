#pragma once

#include <sys/types.h>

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

// This process: its effective uid, effective and supplementary groups; it
// reads everything when it may override read permission (CAP_DAC_OVERRIDE or
// CAP_DAC_READ_SEARCH in its effective set).
[[nodiscard]] ModeReader ThisProcess();

}  // namespace orvendal
