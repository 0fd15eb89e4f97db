#include "mailbox/mailbox_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace orvendal {
namespace {

constexpr unsigned kStatusMask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_SIZE | STATX_INO | STATX_MNT_ID;
constexpr std::uint64_t kResolveInside = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
constexpr std::uint64_t kResolveSubfolder = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
constexpr int kFolderPathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// O_NONBLOCK: a FIFO or device put in a message's place must not hold the
// open; what it is shows right after.
constexpr int kMessageFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// How often an open beneath a folder is tried when the kernel answers
// EAGAIN: it does when a rename or mount anywhere on the system coincides
// with a ".." of the path (a link such as new/a -> ../cur/a), which on a
// busy mail host, where every delivery renames, happens often enough to
// refuse a good message now and then. Each try fails that way only by
// such a coincidence. With eight processes renaming in loops on other
// processors a try failed about one time in three, and eight tries in a row
// still failed a few times in 20,000 opens; this many never did.
constexpr int kBeneathOpenAttempts = 64;

int OpenAt2(int dir_fd, const char* path, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  int fd = -1;
  for (int attempt = 0; attempt < kBeneathOpenAttempts; ++attempt) {
    fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return fd;
}

bool StatusOf(int fd, struct statx& status) { return ::statx(fd, "", AT_EMPTY_PATH, kStatusMask, &status) == 0; }

// The status of a file just opened, as the open's own lookup found it: on a
// network or FUSE file system whose attributes are not cached (as several
// hosts on one store need) a fresh query would be one more round trip to
// the server per message, for the same answer. A file's type and mount
// never change; its mode and owner are those the open was checked against
// an instant before. Local file systems answer the same either way.
bool StatusAtOpen(int fd, struct statx& status) {
  return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, kStatusMask, &status) == 0;
}

FileIdentity IdentityOf(const struct statx& status) {
  return {.device = makedev(status.stx_dev_major, status.stx_dev_minor), .inode = status.stx_ino};
}

MountIdentity MountOf(const struct statx& status) {
  return {.has_mount_id = (status.stx_mask & STATX_MNT_ID) != 0,
          .mount_id = status.stx_mnt_id,
          .device = makedev(status.stx_dev_major, status.stx_dev_minor)};
}

// An outcome that comes without a file.
MessageFile Without(MessageAccess access) {
  MessageFile file;
  file.access = access;
  return file;
}

MessageFile Readable(UniqueFd fd, const struct statx& status) {
  MessageFile file = Without(MessageAccess::kReadable);
  file.fd = std::move(fd);
  file.size = static_cast<std::int64_t>(status.stx_size);
  return file;
}

MessageAccess AccessOfFailedOpen(int error) {
  switch (error) {
    case ENOENT:
      return MessageAccess::kMissing;
    case ENXIO:  // a socket, or a device without its driver
    case ENODEV:
      return MessageAccess::kNotAFile;
    default:
      return MessageAccess::kRefused;
  }
}

// Opens a folder of the mailbox folder, never through a link. It may be a
// mount point (an administrator's read-only or separate mount of new/):
// what counts is that no message is served from a mount below new/.
// beneath turns false when the kernel has no openat2.
UniqueFd OpenSubfolder(int folder_fd, const char* name, int access, bool& beneath) {
  const int flags = access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (beneath) {
    UniqueFd fd(OpenAt2(folder_fd, name, flags, kResolveSubfolder));
    if (fd || errno != ENOSYS) return fd;
    beneath = false;
  }
  return UniqueFd(::openat(folder_fd, name, flags));
}

// What an open that failed with this errno found: ELOOP is a link refused,
// EXDEV a ".." that left the root.
FolderLookup FailedLookup(int error) {
  FolderLookup lookup;
  lookup.sight = error == ELOOP || error == EXDEV ? FolderSight::kThroughLink : FolderSight::kMissing;
  return lookup;
}

FolderLookup Found(UniqueFd fd) {
  FolderLookup lookup;
  lookup.sight = FolderSight::kFound;
  lookup.fd = std::move(fd);
  return lookup;
}

// For a kernel without openat2: one component at a time, each looked at
// without following it before it is opened with O_NOFOLLOW.
FolderLookup FindComponentByComponent(UniqueFd folder, std::string_view rest) {
  std::size_t from = 0;
  while (from < rest.size()) {
    std::size_t end = rest.find('/', from);
    if (end == std::string_view::npos) end = rest.size();
    const std::string name(rest.substr(from, end - from));
    from = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return FailedLookup(EXDEV);
    struct stat status {};
    if (::fstatat(folder.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return FailedLookup(errno);
    if (S_ISLNK(status.st_mode)) return FailedLookup(ELOOP);
    folder = UniqueFd(::openat(folder.Get(), name.c_str(), kFolderPathFlags | O_NOFOLLOW));
    if (!folder) return FailedLookup(errno);
  }
  return Found(std::move(folder));
}

}  // namespace

FolderLookup FindMailboxFolder(std::string_view root, std::string_view mail_dir) {
  // "." stands for a template whose first component holds "$USER".
  const std::string_view rest = root != "." && mail_dir.starts_with(root) ? mail_dir.substr(root.size()) : mail_dir;
  UniqueFd root_fd(::open(std::string(root).c_str(), kFolderPathFlags));
  if (!root_fd) return {};
  if (rest.find_first_not_of('/') == std::string_view::npos) return Found(std::move(root_fd));
  // A ".." is refused as a link is, also where it would stay beneath root.
  for (std::size_t at = rest.find(".."); at != std::string_view::npos; at = rest.find("..", at + 1)) {
    const bool starts = at == 0 || rest[at - 1] == '/';
    const bool ends = at + 2 == rest.size() || rest[at + 2] == '/';
    if (starts && ends) return FailedLookup(EXDEV);
  }
  const std::string inside(rest);
  UniqueFd fd(OpenAt2(root_fd.Get(), inside.c_str(), kFolderPathFlags, kResolveSubfolder));
  if (!fd && errno == ENOSYS) return FindComponentByComponent(std::move(root_fd), rest);
  return fd ? Found(std::move(fd)) : FailedLookup(errno);
}

MailboxFolder MailboxFolder::Open(std::string_view mail_dir, AccountFiles accounts) {
  const UniqueFd folder(::open(std::string(mail_dir).c_str(), kFolderPathFlags));
  return folder ? Open(folder.Get(), std::move(accounts)) : MailboxFolder();
}

MailboxFolder MailboxFolder::Open(int folder_fd, AccountFiles accounts) {
  MailboxFolder mailbox;
  // The folder is only a starting point. It is not kept open: a session
  // holds as few descriptors as it can (new/'s and the lock's), and finds
  // the folder again as new/'s parent when it needs it.
  const int folder = folder_fd;
  struct statx status {};
  if (folder < 0 || !StatusOf(folder, status)) return {};
  mailbox.owner_ = MailboxOwner(status.stx_uid, std::move(accounts));
  mailbox.folder_ = IdentityOf(status);

  mailbox.new_ = OpenSubfolder(folder, "new", O_RDONLY, mailbox.beneath_);
  struct statx new_status {};
  if (mailbox.new_ && !StatusOf(mailbox.new_.Get(), new_status)) mailbox.new_.Reset();
  mailbox.new_mount_ = MountOf(new_status);
  return mailbox;
}

int MailboxFolder::NewFdForListing() const {
  if (!new_ || (listed_ && ::lseek(new_.Get(), 0, SEEK_SET) != 0)) return -1;
  listed_ = true;
  return new_.Get();
}

UniqueFd MailboxFolder::Folder() const {
  if (!new_) return {};
  UniqueFd fd(::openat(new_.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct statx status {};
  if (!fd || !StatusOf(fd.Get(), status) || !(IdentityOf(status) == folder_)) return {};
  return fd;
}

UniqueFd MailboxFolder::OpenCur() const {
  if (!new_) return {};
  // Reached from new/ without a descriptor for the folder between (a session
  // short of descriptors still moves its messages). O_NOFOLLOW with
  // O_DIRECTORY turns away a cur/ that is a link; its parent must be the
  // folder of the login, which also holds new/ no longer there.
  UniqueFd fd(::openat(new_.Get(), "../cur", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct statx status {};
  if (!fd || ::statx(fd.Get(), "..", AT_SYMLINK_NOFOLLOW, kStatusMask, &status) != 0 ||
      !(IdentityOf(status) == folder_)) {
    return {};
  }
  return fd;
}

UniqueFd MailboxFolder::OpenBeneath(int dir_fd, const char* path) const {
  if (beneath_) return UniqueFd(OpenAt2(dir_fd, path, kMessageFlags, kResolveInside));
  return UniqueFd(::openat(dir_fd, path, kMessageFlags | O_NOFOLLOW));
}

MessageFile MailboxFolder::OpenMessage(const char* name) const {
  if (!new_) return {};
  UniqueFd fd = OpenBeneath(new_.Get(), name);
  int error = errno;
  if (!fd && error == EXDEV && beneath_) {
    // The name leads out of new/ (new/a -> ../cur/a, say): resolve it again
    // from the mailbox folder, beneath which it may still stay.
    const UniqueFd folder = Folder();
    const std::string inside = "new/" + std::string(name);
    fd = folder ? OpenBeneath(folder.Get(), inside.c_str()) : UniqueFd();
    error = folder ? errno : EXDEV;
  }
  if (!fd) return Without(AccessOfFailedOpen(error));
  return Check(std::move(fd));
}

MessageFile MailboxFolder::Check(UniqueFd fd) const {
  struct statx status {};
  if (!StatusAtOpen(fd.Get(), status)) return Without(MessageAccess::kRefused);
  if (!S_ISREG(status.stx_mode)) return Without(MessageAccess::kNotAFile);
  if (!MountOf(status).SameAs(new_mount_) || !owner_.MayRead(status.stx_mode, status.stx_uid, status.stx_gid)) {
    return Without(MessageAccess::kRefused);
  }
  return Readable(std::move(fd), status);
}

MessageFile MailboxFolder::MeasureListed(const char* name, unsigned char listed_type) const {
  if (!new_) return {};
  if (listed_type == DT_REG || listed_type == DT_UNKNOWN) {
    struct statx status {};
    if (::statx(new_.Get(), name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatusMask, &status) != 0) {
      if (errno == ENOENT) return {};
    } else if (!S_ISLNK(status.stx_mode)) {
      if (!S_ISREG(status.stx_mode)) return Without(MessageAccess::kNotAFile);
      if (!MountOf(status).SameAs(new_mount_) || !owner_.MayRead(status.stx_mode, status.stx_uid, status.stx_gid)) {
        return Without(MessageAccess::kRefused);
      }
      if (process_.MayRead(status.stx_mode, status.stx_uid, status.stx_gid)) {
        return Readable(UniqueFd(), status);
      }
      // The mode bits cannot show it readable: the open tells.
    }
  } else if (listed_type != DT_LNK) {
    return Without(MessageAccess::kNotAFile);
  }
  MessageFile file = OpenMessage(name);
  file.fd.Reset();
  return file;
}

}  // namespace orvendal
