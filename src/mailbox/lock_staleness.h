#pragma once

#include <cstdint>

#include "mailbox/host_identity.h"
#include "mailbox/lock_file_content.h"

namespace orvendal {

// The result of trying a shared flock on the lock file without waiting. A
// session holds an exclusive one on its lock for as long as it runs, and the
// kernel drops it when the process dies; NFS and CephFS carry it to other
// hosts, but a mount may keep it local.
enum class HolderProbe {
  kHeld,     // someone holds it: the owner runs
  kFree,     // nobody holds it
  kUnknown,  // the file system gave no answer
};

// What a session sees of a lock file that is present.
struct LockSighting {
  LockFileContent content;
  HolderProbe holder = HolderProbe::kUnknown;
  std::int64_t age_seconds = 0;  // now minus the file's modification time
};

using ProcessProbe = bool (*)(std::int32_t pid);

// Whether the lock may be taken over by a session of `self`:
// - a lock of the PID-only kind: when no process has its PID, as ever;
// - a flock held on it: never;
// - written on this kernel (same boot id): when nobody holds its flock, or,
//   without an answer from flock, when its PID is not running in this PID
//   namespace (and by its age in another one);
// - written by this host in an earlier boot: always;
// - written by another host: when it is older than stale_age_seconds, as a
//   running session refreshes its lock's time well within that.
[[nodiscard]] bool LockIsStale(const LockSighting& sighting, const HostIdentity& self,
                               std::int64_t stale_age_seconds, ProcessProbe process_alive);

}  // namespace orvendal
