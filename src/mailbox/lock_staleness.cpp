/*
 * Decides from facts already gathered in the sighting, asking the system only through
 * process_alive; the first check that settles the matter returns, and age decides where nothing
 * better can.
 */
#include "mailbox/lock_staleness.h"

#include "common/text_conversions.h"

namespace orvendal {

bool LockIsStale(const LockSighting& sighting, const HostIdentity& self, std::int64_t stale_age_seconds,
                 ProcessProbe process_alive) {
  const std::int32_t pid = RoundToInt(TextToNumber(sighting.content.lock_text));
  if (!sighting.content.owner) return !process_alive(pid);
  if (sighting.holder == HolderProbe::kHeld) return false;

  const HostIdentity& owner = *sighting.content.owner;
  // Strictly older: with a limit of 900, an age of 900 is not yet stale, nor is a negative age
  // from a file time ahead of our clock.
  const bool too_old = sighting.age_seconds > stale_age_seconds;
  if (!self.Known()) return too_old;
  if (owner.boot_id == self.boot_id) {
    if (sighting.holder == HolderProbe::kFree) return true;
    return owner.pid_namespace == self.pid_namespace ? !process_alive(pid) : too_old;
  }
  // The boot ids differ here, so a matching host name means the owner ended with another boot,
  // however recent the file's time.
  if (owner.host_name == self.host_name) return true;
  return too_old;
}

}  // namespace orvendal
