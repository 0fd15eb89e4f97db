#pragma once

namespace orvendal {

// This process's id, asked of the kernel once: the log prefix, the greeting
// and the lock file all need it, and the process never forks.
[[nodiscard]] long ProcessId();

}  // namespace orvendal
