#pragma once

#include <chrono>

namespace orvendal {

// A plain blocking wait; nothing is read meanwhile. A build without pauses
// returns at once.
void Pause(std::chrono::milliseconds duration);

}  // namespace orvendal
