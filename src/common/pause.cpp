/*
 * Sleeps through nanosleep, which writes the unslept time back into its argument, so a signal only
 * splits the wait and does not shorten it.
 */
#include "common/pause.h"

#include <cerrno>
#include <ctime>

#include "common/build_options.h"

namespace orvendal {

void Pause(std::chrono::milliseconds duration) {
  if (!kPausesEnabled || duration.count() <= 0) return;
  timespec remaining{};
  remaining.tv_sec = static_cast<time_t>(duration.count() / 1000);
  remaining.tv_nsec = static_cast<long>(duration.count() % 1000) * 1000000L;
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace orvendal
