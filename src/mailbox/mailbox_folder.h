#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "common/unique_fd.h"
#include "mailbox/mode_reader.h"

namespace orvendal {

// Which mount a file lies on: the mount id where the kernel reports one,
// else the device.
struct MountIdentity {
  bool has_mount_id = false;
  std::uint64_t mount_id = 0;
  dev_t device = 0;

  [[nodiscard]] bool SameAs(const MountIdentity& other) const {
    return has_mount_id && other.has_mount_id ? mount_id == other.mount_id : device == other.device;
  }
};

// Which file or folder it is.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// What a message file in new/ turned out to be.
enum class MessageAccess {
  kReadable,  // a regular file inside the mailbox that its owner may read
  kMissing,   // nothing of that name
  kNotAFile,  // a folder, FIFO, device or socket (links followed)
  kRefused,   // cannot be opened, lies outside the mailbox or on another
              // mount, or the mailbox's owner may not read it
};

struct MessageFile {
  MessageAccess access = MessageAccess::kMissing;
  UniqueFd fd;  // open for reading when kReadable
  std::int64_t size = 0;
};

// What FindMailboxFolder found.
enum class FolderSight {
  kFound,        // fd is the mailbox folder
  kMissing,      // nothing there, no folder, or it cannot be reached
  kThroughLink,  // a symbolic link, or a "..", in the part below the root
};

struct FolderLookup {
  FolderSight sight = FolderSight::kMissing;
  UniqueFd fd;  // O_PATH, when kFound
};

// Opens the mailbox folder mail_dir (the expanded MAILDIR template) beneath
// root, the template's fixed part (MailDirRoot): root is opened as it is
// named, links followed, since the administrator chose it; the rest, the
// part the login name made, is resolved beneath it without following any
// symbolic link, so that a user who owns a folder on the way cannot point
// it at another user's mailbox. A mail_dir that does not start with root
// counts from it whole; one equal to root is root itself.
[[nodiscard]] FolderLookup FindMailboxFolder(std::string_view root, std::string_view mail_dir);

// The mailbox folder of a logged-in session. Its new/ folder is opened once
// after login and kept open: the listing, every message and every removal
// go through that descriptor, so nothing depends on a path outside the
// mailbox. cur/ is opened when messages are moved into it.
//
// The folder is found by FindMailboxFolder, without following a link below
// the fixed part of the MAILDIR template. new/ and cur/ must be real folders: a link in their
// place counts as missing. A message file is resolved beneath the mailbox
// folder without crossing from new/'s mount into another and without magic
// links (/proc/self/...); a link in new/ is followed only as long as it
// stays inside the mailbox. Where the kernel cannot resolve beneath a
// folder, links in new/ are not followed at all.
class MailboxFolder {
 public:
  MailboxFolder() = default;  // no mailbox: no new/, no cur/

  // The mailbox of a folder descriptor (O_PATH will do), which is not kept.
  // The owner's groups, where the mode bits of a message need them, are
  // looked up in accounts (see MailboxOwner); without account files such a
  // message is refused.
  [[nodiscard]] static MailboxFolder Open(int folder_fd, AccountFiles accounts = {});
  // The same for a folder named by a path, links followed.
  [[nodiscard]] static MailboxFolder Open(std::string_view mail_dir, AccountFiles accounts = {});

  [[nodiscard]] bool HasNew() const { return new_.Valid(); }
  // -1 when missing.
  [[nodiscard]] int NewFd() const { return new_.Get(); }
  // new/'s descriptor placed at the start of its listing: a fresh one is
  // there already, one listed before is rewound. -1 when missing or when
  // the rewind fails.
  [[nodiscard]] int NewFdForListing() const;
  // Opens cur/ (for moves into it) beneath the mailbox folder as it is now:
  // nothing when cur/ is missing or a link, or when new/ no longer lies in
  // the folder opened at login.
  [[nodiscard]] UniqueFd OpenCur() const;

  // Opens new/NAME for reading. Only a regular file that the mailbox's owner
  // may read by its mode bits is kReadable; the open never blocks, creates
  // or changes anything.
  [[nodiscard]] MessageFile OpenMessage(const char* name) const;

  // Measures a name the listing of new/ gave, with the type the listing
  // reported. A regular file costs one status query; it is opened only when
  // its mode bits cannot show that this process may read it. Links and
  // entries of unknown type take the path of OpenMessage. The descriptor of
  // the result is never kept open.
  [[nodiscard]] MessageFile MeasureListed(const char* name, unsigned char listed_type) const;

 private:
  // The mailbox folder, found again as new/'s parent; nothing when that is
  // no longer the folder opened at login.
  [[nodiscard]] UniqueFd Folder() const;
  [[nodiscard]] UniqueFd OpenBeneath(int dir_fd, const char* path) const;
  [[nodiscard]] MessageFile Check(UniqueFd fd) const;

  FileIdentity folder_;
  UniqueFd new_;
  MountIdentity new_mount_;
  MailboxOwner owner_;
  ProcessReader process_;
  mutable bool listed_ = false;  // new/'s listing has been read from its descriptor
  bool beneath_ = true;  // the kernel resolves beneath a folder (openat2)
};

}  // namespace orvendal
