#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "mailbox/host_identity.h"
#include "mailbox/lock_file_content.h"

namespace orvendal {

enum class LockOutcome {
  kTaken,        // this process's lock file is in place and held
  kUnreadable,   // the lock file's first line is blank, or it is no regular file
  kInUse,        // a running session holds the lock
  kWriteFailed,  // the lock file could not be written
};

// Takes the lock MAIL_DIR + "lockfile" for this process, which holds it
// until UnlockMailbox or its end. A lock that LockIsStale judges stale is
// taken over. The lock file appears whole in one step: it is written under
// a private name in the mailbox folder and then linked (or, over a stale
// lock, renamed) into place, so that of concurrent logins on any number of
// hosts exactly one wins; an exclusive flock on the mailbox folder lines up
// the logins of one host besides. The lock file is never opened through a
// symbolic link. Every outcome but kTaken has been logged when it is
// returned, after every descriptor of the attempt was given back.
// Every file of the lock is reached relative to folder_fd, the mailbox
// folder (O_PATH will do) as FindMailboxFolder found it; -1 counts as a
// missing folder. settings.mail_dir names it in log lines only.
[[nodiscard]] LockOutcome LockMailbox(const Settings& settings, const HostIdentity& self, int folder_fd);
// The same for the folder settings.mail_dir names, links followed.
[[nodiscard]] LockOutcome LockMailbox(const Settings& settings, const HostIdentity& self);

// Removes mail_dir + "lockfile" and lets go of the held lock; false when it
// could not be removed (also when it was not there). A lock file that has
// been replaced by another session's since this process took it is left
// alone, and false is returned.
[[nodiscard]] bool UnlockMailbox(std::string_view mail_dir);

// While a lock is held: sets the lock file's modification time to now when
// the last refresh is older than the refresh interval (a minute, shorter for
// a short LOCKSTALEAGE), so that other hosts see that its session runs. It
// costs a clock read otherwise: call it freely from long loops.
void RefreshLockIfDue();

// For a session that is about to end without its update: closes the held
// lock's descriptor, so that the last log line can still be written when
// descriptors are short. The lock file stays, to be judged stale later.
void CloseLockDescriptor();

// The private file a login of this host with this PID writes its lock into
// before it links it into place: ".lockfile.<host>.<pid namespace>.<pid>",
// the host name's bytes other than letters, digits, "-", "." and "_" as "_".
[[nodiscard]] std::string PrivateLockName(const HostIdentity& self, std::int32_t pid);

// Whether a process with this PID exists ("/proc/<pid>" is a folder).
[[nodiscard]] bool ProcessAlive(std::int32_t pid);

}  // namespace orvendal
