#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/settings.h"

namespace orvendal {

// Only this many bytes of the lock file's first line are looked at.
inline constexpr std::size_t kMaxLockTextLength = 256;

enum class LockOutcome {
  kTaken,        // this process's PID is in the lock file
  kUnreadable,   // the lock file's first line is blank
  kInUse,        // a running process holds the lock
  kWriteFailed,  // the lock file could not be written
};

// Takes the lock MAIL_DIR + "lockfile" for this process; a lock of a process
// that no longer runs is taken over. Reading, testing and writing happen
// under an exclusive lock on the mailbox folder, so that of concurrent
// logins exactly one wins. The lock file is never opened through a symbolic
// link. Every outcome but kTaken has been logged when it is returned.
[[nodiscard]] LockOutcome LockMailbox(const Settings& settings);

// Removes mail_dir + "lockfile", whatever it holds; false when it could not
// be removed (also when it was not there).
[[nodiscard]] bool UnlockMailbox(std::string_view mail_dir);

// Whether a process with this PID exists ("/proc/<pid>" is a folder).
[[nodiscard]] bool ProcessAlive(std::int32_t pid);

}  // namespace orvendal
