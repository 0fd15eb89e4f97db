#include "mailbox/mailbox_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <optional>
#include <string>

#include "common/process_id.h"
#include "common/text_conversions.h"
#include "common/unique_fd.h"
#include "config/event_log.h"
#include "mailbox/lock_staleness.h"

namespace orvendal {
namespace {

constexpr std::string_view kLockFileName = "lockfile";
// A private file ".lockfile.<host>.<pid namespace>.<pid>" holds the lock's
// content until it is linked into place; ".lockfile.takeover.<inode>", a
// second name of one session's private file, is its claim to take over the
// stale lock of that inode.
constexpr std::string_view kPrivatePrefix = ".lockfile.";
constexpr std::string_view kClaimPrefix = ".lockfile.takeover.";

// Rounds of looking at the lock and trying to take it, for a lock file that
// keeps changing under a login.
constexpr int kMaxLockAttempts = 4;
// A take-over lasts a few system calls. A claim of this kernel whose flock
// nobody holds was left by a session that died within its take-over; one of
// another host (whose flock this host may not see) counts as left over once
// it is this old.
constexpr std::int64_t kLeftOverClaimSeconds = 60;
// The lock's new holder looks at this many names of the mailbox folder at
// most for private files that killed logins left behind.
constexpr int kMaxSweptNames = 1000;
constexpr std::size_t kListingBufferSize = 4096;
// A held lock's time is set anew at most this often, and at least three
// times within LOCKSTALEAGE.
constexpr std::int64_t kMaxRefreshSeconds = 60;
// Descriptors a session needs beside the standard ones and the mailbox
// folder's once it holds its lock: the lock's own, then the Landlock ruleset
// and the log folder for its rule, and after that (the mailbox folder's
// given back) the listing of new/ and a message measured or the log written
// while the listing is open.
constexpr int kDescriptorsForAHeldLock = 3;
// Above this limit there is room enough without looking.
constexpr rlim_t kAmpleDescriptorLimit = 64;

// The lock this process holds: its file's descriptor, which carries the
// exclusive flock, for as long as the session runs.
struct HeldLock {
  UniqueFd fd;
  std::string path;
  std::int64_t refresh_seconds = kMaxRefreshSeconds;
  std::int64_t next_refresh = 0;  // on the monotonic clock
};

HeldLock& TheHeldLock() {
  static HeldLock held;
  return held;
}

std::int64_t MonotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return now.tv_sec;
}

// How long a login waits for the mailbox folder's flock, and how often it
// asks meanwhile. A login holds it for a few system calls; one held longer
// is not a login's (anyone who may read the folder can take it), and must
// not keep logins waiting for ever.
constexpr std::chrono::milliseconds kFolderGuardWait{3000};
constexpr timespec kFolderGuardRetry{0, 5'000'000};

// Holds an exclusive flock on the mailbox folder while it lives, so that the
// logins of one host look at and take the lock one at a time. It is only an
// extra: a folder that cannot be opened (missing, or no read right) is not
// guarded, and when descriptors run out the guard gives its own back. A
// flock that cannot be had within kFolderGuardWait leaves the guard
// TimedOut.
class FolderGuard {
 public:
  explicit FolderGuard(int folder_fd)
      : fd_(folder_fd < 0 ? -1 : ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) return;
    const auto deadline = std::chrono::steady_clock::now() + kFolderGuardWait;
    while (::flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return;  // no flock here: unguarded
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out_ = true;
        Release();
        return;
      }
      ::nanosleep(&kFolderGuardRetry, nullptr);
    }
  }

  [[nodiscard]] bool TimedOut() const { return timed_out_; }
  void Release() { fd_.Reset(); }
  [[nodiscard]] int Fd() const { return fd_.Get(); }

  // open_file() once more without the guard when it failed for want of
  // descriptors while the guard held one.
  template <typename Open>
  UniqueFd OpenSparingly(Open open_file) {
    UniqueFd fd(open_file());
    if (!fd && (errno == EMFILE || errno == ENFILE) && fd_) {
      Release();
      fd = UniqueFd(open_file());
    }
    return fd;
  }

 private:
  UniqueFd fd_;
  bool timed_out_ = false;
};

// Whether the session could work while holding its lock: that many
// descriptor numbers below the limit are free, the guard's counted as free
// since it goes when the lock is held.
bool RoomToHoldALock(const FolderGuard& guard) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kAmpleDescriptorLimit) return true;
  int free = 0;
  for (int fd = 0; fd < static_cast<int>(limit.rlim_cur); ++fd) {
    if (fd == guard.Fd() || ::fcntl(fd, F_GETFD) < 0) ++free;
  }
  return free >= kDescriptorsForAHeldLock;
}

// ".lockfile.<host>.<pid namespace>.", to which the PID is added.
std::string PrivateNamePrefix(const HostIdentity& self) {
  std::string name(kPrivatePrefix);
  for (const char c : self.host_name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_';
    name += plain ? c : '_';
  }
  name += '.';
  name += self.pid_namespace;
  name += '.';
  return name;
}

// Creates the private file, takes the exclusive flock on it and writes the
// whole lock into it; nothing is left behind when any of that fails.
UniqueFd WritePrivateLock(int folder_fd, const std::string& private_name, const HostIdentity& self,
                          FolderGuard& guard) {
  const auto create = [&] {
    return ::openat(folder_fd, private_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  };
  UniqueFd fd = guard.OpenSparingly(create);
  if (!fd && errno == EEXIST) {
    // Left by a process of this PID that died within its login: no lock,
    // at most a second name of a stale one.
    ::unlinkat(folder_fd, private_name.c_str(), 0);
    fd = guard.OpenSparingly(create);
  }
  if (!fd) return {};
  (void)::flock(fd.Get(), LOCK_EX | LOCK_NB);
  const std::string content = FormatLockFile(static_cast<long>(ProcessId()), self);
  ssize_t written;
  while ((written = ::write(fd.Get(), content.data(), content.size())) < 0 && errno == EINTR) {
  }
  if (written != static_cast<ssize_t>(content.size())) {
    ::unlinkat(folder_fd, private_name.c_str(), 0);
    return {};
  }
  return fd;
}

// link(private, lock): whether the lock file is now ours. On NFS a link
// whose answer got lost may have been made all the same, which the link
// count of the private file tells. errno is that of the link.
bool LinkIntoPlace(int folder_fd, int own_fd, const std::string& private_name) {
  if (::linkat(folder_fd, private_name.c_str(), folder_fd, kLockFileName.data(), 0) == 0) return true;
  const int error = errno;
  struct stat status {};
  const bool made = ::fstat(own_fd, &status) == 0 && status.st_nlink == 2;
  errno = error;
  return made;
}

enum class Sight { kAbsent, kPresent, kNotRegular, kSymbolicLink, kNotOpenable };

struct Look {
  Sight sight = Sight::kAbsent;
  LockSighting sighting;
  ino_t inode = 0;
  UniqueFd fd;  // the file, when kept (a shared flock on it when kFree)
};

// Opens a file of the lock's kind (the lock, a claim, a private file)
// without following a link or waiting on a FIFO, and reads what LockIsStale
// needs. The descriptor is kept in the result only when keep is set.
Look LookAt(int folder_fd, const char* name, FolderGuard& guard, bool keep = false) {
  Look look;
  UniqueFd fd = guard.OpenSparingly(
      [&] { return ::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  if (!fd) {
    look.sight = errno == ENOENT   ? Sight::kAbsent
                 : errno == ELOOP  ? Sight::kSymbolicLink
                 : errno == ENXIO  ? Sight::kNotRegular  // a socket
                                   : Sight::kNotOpenable;
    return look;
  }
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    look.sight = Sight::kNotRegular;
    return look;
  }
  look.sight = Sight::kPresent;
  look.inode = status.st_ino;
  look.sighting.age_seconds = static_cast<std::int64_t>(std::time(nullptr)) - status.st_mtime;

  char bytes[kMaxLockFileSize];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t part = ::read(fd.Get(), bytes + got, sizeof bytes - got);
    if (part < 0 && errno == EINTR) continue;
    if (part <= 0) break;
    got += static_cast<std::size_t>(part);
  }
  look.sighting.content = ParseLockFile(std::string_view(bytes, got));

  if (::flock(fd.Get(), LOCK_SH | LOCK_NB) == 0) {
    look.sighting.holder = HolderProbe::kFree;
  } else {
    look.sighting.holder = errno == EWOULDBLOCK ? HolderProbe::kHeld : HolderProbe::kUnknown;
  }
  if (keep) look.fd = std::move(fd);
  return look;
}

// Removes the file `name` that LookAt kept open as look.fd, only while that
// file is still the one behind the name: under an exclusive flock, which
// every remover takes first, so that of two removers only one unlinks it
// and neither a file put there since.
bool RemoveLookedAt(int folder_fd, const char* name, const Look& look) {
  struct stat status {};
  if (!look.fd || ::flock(look.fd.Get(), LOCK_EX | LOCK_NB) != 0 ||
      ::fstatat(folder_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || status.st_ino != look.inode) {
    return false;
  }
  return ::unlinkat(folder_fd, name, 0) == 0;
}

// Removes a claim left by a session that died within its take-over; false
// when the claim is that of a session at work (or cannot be judged).
bool RemoveLeftOverClaim(int folder_fd, const std::string& claim, const HostIdentity& self, FolderGuard& guard) {
  const Look look = LookAt(folder_fd, claim.c_str(), guard, true);
  if (look.sight == Sight::kAbsent) return true;  // given up just now
  if (look.sight != Sight::kPresent || !LockIsStale(look.sighting, self, kLeftOverClaimSeconds, ProcessAlive)) {
    return false;
  }
  return RemoveLookedAt(folder_fd, claim.c_str(), look);
}

// For the lock's new holder: removes the private files that logins of this
// host, PID namespace and boot left when they were killed within their
// login, named by a PID that runs no more, with no flock held on them, and
// the claims RemoveLeftOverClaim judges left over (a session killed after
// its rename leaves one named after an inode that is no lock any more). A
// private file whose content names another boot, or another host's, is left
// alone.
// The listing is read from the guard's descriptor; without a guard nothing
// is looked at.
void RemoveLeftOverPrivateFiles(int folder_fd, FolderGuard& guard, const HostIdentity& self) {
  if (guard.Fd() < 0 || !self.Known()) return;
  const std::string prefix = PrivateNamePrefix(self);
  alignas(8) char buffer[kListingBufferSize];
  int names = 0;
  ssize_t got;
  while (names < kMaxSweptNames && (got = ::getdents64(guard.Fd(), buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < got && names < kMaxSweptNames; ++names) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name.starts_with(kClaimPrefix)) {
        (void)RemoveLeftOverClaim(folder_fd, std::string(name), self, guard);
        continue;
      }
      if (!name.starts_with(prefix)) continue;
      const std::string_view digits = name.substr(prefix.size());
      if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        continue;
      }
      const std::int32_t pid = RoundToInt(TextToNumber(digits));
      if (pid <= 0 || pid == ProcessId() || ProcessAlive(pid)) continue;
      const std::string file(name);
      const Look look = LookAt(folder_fd, file.c_str(), guard, true);
      const std::optional<HostIdentity>& owner = look.sighting.content.owner;
      if (look.sight != Sight::kPresent || look.sighting.holder != HolderProbe::kFree ||
          (owner && !(*owner == self))) {
        continue;
      }
      (void)RemoveLookedAt(folder_fd, file.c_str(), look);
    }
  }
}

enum class TakeOver { kTaken, kBusy, kChanged, kFailed };

// Replaces the stale lock of the given inode by the private file. The
// claim is the private file linked under a name made from the inode, which
// one session only achieves; it is the session's own file, so the kernel
// allows the link whoever owns the stale lock, and it appears whole with
// the session's flock on it. With the claim in place the lock is looked at
// once more: still the file that was judged, it is replaced in one step by
// the rename, and no other session moves it meanwhile, as any other would
// need the same claim. A claim in the way is removed when its session has
// died (RemoveLeftOverClaim), and tried once more.
TakeOver TakeOverStaleLock(int folder_fd, const std::string& private_name, ino_t stale_inode,
                           const HostIdentity& self, FolderGuard& guard) {
  const std::string claim = std::string(kClaimPrefix) + IntToText(static_cast<std::int64_t>(stale_inode));
  const char* lock = kLockFileName.data();
  for (int round = 0; round < 2; ++round) {
    if (::linkat(folder_fd, private_name.c_str(), folder_fd, claim.c_str(), 0) == 0) {
      struct stat status {};
      const bool unchanged =
          ::fstatat(folder_fd, lock, &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_ino == stale_inode;
      const bool renamed = unchanged && ::renameat(folder_fd, private_name.c_str(), folder_fd, lock) == 0;
      ::unlinkat(folder_fd, claim.c_str(), 0);
      if (!unchanged) return TakeOver::kChanged;
      return renamed ? TakeOver::kTaken : TakeOver::kFailed;
    }
    if (errno != EEXIST) return TakeOver::kFailed;
    if (!RemoveLeftOverClaim(folder_fd, claim, self, guard)) return TakeOver::kBusy;
  }
  return TakeOver::kBusy;
}

LockOutcome Hold(UniqueFd fd, const std::string& lock_path, const Settings& settings) {
  HeldLock& held = TheHeldLock();
  held.fd = std::move(fd);
  held.path = lock_path;
  held.refresh_seconds = std::clamp<std::int64_t>(settings.lock_stale_age / 3, 1, kMaxRefreshSeconds);
  held.next_refresh = MonotonicSeconds() + held.refresh_seconds;
  return LockOutcome::kTaken;
}

}  // namespace

LockOutcome LockMailbox(const Settings& settings, const HostIdentity& self) {
  const UniqueFd folder(::open(settings.mail_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return LockMailbox(settings, self, folder.Get());
}

LockOutcome LockMailbox(const Settings& settings, const HostIdentity& self, int folder_fd) {
  TheHeldLock().fd.Reset();
  const std::string path = settings.mail_dir + std::string(kLockFileName);
  const std::string private_name = PrivateLockName(self, ProcessId());
  FolderGuard guard(folder_fd);
  UniqueFd own;
  std::string lock_text;

  // Every refusal gives back its descriptors before it logs.
  const auto refuse = [&](LockOutcome outcome) {
    if (own) {
      ::unlinkat(folder_fd, private_name.c_str(), 0);
      own.Reset();
    }
    guard.Release();
    switch (outcome) {
      case LockOutcome::kUnreadable:
        WriteLog(settings, "Unable to retrieve the content of the LOCK at " + path + ". Connection aborted.");
        break;
      case LockOutcome::kInUse:
        WriteLog(settings, "Connection closed: mailbox already LOCKed (" + path + ") by PID " + lock_text + ".");
        break;
      case LockOutcome::kWriteFailed:
      case LockOutcome::kTaken:
        WriteLog(settings, "ERROR: Couldn't write a LOCK (" + path + ")! Connection closed.");
        break;
    }
    return outcome;
  };
  // A lock whose descriptor would leave the session none for its work is
  // not taken: the login is refused instead of seeing an empty mailbox.
  const auto write_own = [&] {
    if (!own && folder_fd >= 0 && RoomToHoldALock(guard)) own = WritePrivateLock(folder_fd, private_name, self, guard);
    return own.Valid();
  };

  // Most logins find no lock: the private file goes into place at once, and
  // only a link that meets a lock there (or a private file that cannot be
  // written) leads to a look at what is in the way.
  // A folder flock held for seconds is nobody's login at work: the lock is
  // refused as one that cannot be written, which names no holder.
  if (folder_fd < 0 || guard.TimedOut()) return refuse(LockOutcome::kWriteFailed);
  // The new holder clears what killed logins left, while the guard holds.
  const auto hold = [&] {
    RemoveLeftOverPrivateFiles(folder_fd, guard, self);
    return Hold(std::move(own), path, settings);
  };
  if (write_own() && LinkIntoPlace(folder_fd, own.Get(), private_name)) {
    ::unlinkat(folder_fd, private_name.c_str(), 0);
    return hold();
  }
  for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
    const Look look = LookAt(folder_fd, kLockFileName.data(), guard);
    switch (look.sight) {
      case Sight::kAbsent:
        if (!write_own()) return refuse(LockOutcome::kWriteFailed);
        if (LinkIntoPlace(folder_fd, own.Get(), private_name)) {
          ::unlinkat(folder_fd, private_name.c_str(), 0);
          return hold();
        }
        if (errno == EEXIST) continue;  // another login was quicker: look at its lock
        return refuse(LockOutcome::kWriteFailed);
      case Sight::kNotRegular:
        return refuse(LockOutcome::kUnreadable);
      case Sight::kSymbolicLink:
      case Sight::kNotOpenable:
        return refuse(LockOutcome::kWriteFailed);
      case Sight::kPresent:
        break;
    }
    lock_text = look.sighting.content.lock_text;
    if (lock_text.empty()) return refuse(LockOutcome::kUnreadable);
    if (!LockIsStale(look.sighting, self, settings.lock_stale_age, ProcessAlive)) {
      return refuse(LockOutcome::kInUse);
    }
    WriteLog(settings, "Invalid lock detected (PID " + lock_text + "). This lock has been ignored.");
    if (!write_own()) return refuse(LockOutcome::kWriteFailed);
    switch (TakeOverStaleLock(folder_fd, private_name, look.inode, self, guard)) {
      case TakeOver::kTaken:
        return hold();
      case TakeOver::kBusy:
        return refuse(LockOutcome::kInUse);
      case TakeOver::kChanged:
        continue;
      case TakeOver::kFailed:
        return refuse(LockOutcome::kWriteFailed);
    }
  }
  return refuse(LockOutcome::kInUse);
}

bool UnlockMailbox(std::string_view mail_dir) {
  HeldLock& held = TheHeldLock();
  const std::string path = std::string(mail_dir) + std::string(kLockFileName);
  if (held.fd && held.path == path) {
    struct stat ours {};
    struct stat present {};
    if (::fstat(held.fd.Get(), &ours) == 0 && ::lstat(path.c_str(), &present) == 0 &&
        (ours.st_ino != present.st_ino || ours.st_dev != present.st_dev)) {
      held.fd.Reset();
      return false;
    }
  }
  // Removed before its flock goes, so that nobody finds it present and free.
  const bool removed = ::unlink(path.c_str()) == 0;
  held.fd.Reset();
  return removed;
}

void RefreshLockIfDue() {
  HeldLock& held = TheHeldLock();
  if (!held.fd) return;
  const std::int64_t now = MonotonicSeconds();
  if (now < held.next_refresh) return;
  held.next_refresh = now + held.refresh_seconds;
  (void)::futimens(held.fd.Get(), nullptr);
}

void CloseLockDescriptor() { TheHeldLock().fd.Reset(); }

std::string PrivateLockName(const HostIdentity& self, std::int32_t pid) { return PrivateNamePrefix(self) + IntToText(pid); }

bool ProcessAlive(std::int32_t pid) {
  // Signal 0 asks only whether the process exists. Unlike a look at
  // /proc/PID it also sees what /proc hides (hidepid=, which systemd's
  // ProtectProc= sets, hides sessions from each other: they are not
  // dumpable); EPERM (another account, or outside the Landlock signal
  // scope) still means that the process exists.
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace orvendal
