#pragma once

namespace orvendal {

// This process's id, asked of the kernel once (and once more in a child of
// fork, which only tests make): the log prefix, the greeting and the lock
// file all need it.
[[nodiscard]] long ProcessId();

}  // namespace orvendal
