/*
 * Polls one descriptor against a fixed deadline, working out the time left on each pass so that
 * interruptions do not extend the wait.
 */
#include "common/input_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace orvendal {

bool WaitForInput(int fd, std::chrono::steady_clock::time_point deadline) {
  constexpr std::chrono::milliseconds::rep kLongestPoll = std::numeric_limits<int>::max();
  for (;;) {
    // Rounded up, 0.3 ms left polls for 1 ms; rounded down it would count as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(std::min(left.count(), kLongestPoll)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read reports it
  }
}

}  // namespace orvendal
