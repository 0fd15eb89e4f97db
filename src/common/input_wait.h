#pragma once

#include <chrono>

namespace orvendal {

// Waits with poll until the descriptor has bytes to read (or an end or error
// that a read will report); false when the deadline passes first.
[[nodiscard]] bool WaitForInput(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace orvendal
