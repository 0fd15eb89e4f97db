#pragma once

#include <linux/filter.h>

#include <span>

namespace orvendal {

// Whether this build carries the system-call filter: only on x86-64, and
// not under AddressSanitizer, whose leak check at exit traces the process.
[[nodiscard]] bool SyscallFilterBuiltIn();

// Installs the deny list: the calls a POP3 session never makes (new
// programs and processes, sockets, tracing, mounts, kernel modules and the
// like) fail with EPERM; clone3 fails with ENOSYS, so that the C library
// falls back to clone, whose flags the filter can see; every other call,
// those of a newer C library included, goes through. Needs no_new_privs
// set. False when the kernel refused it or the build has none.
[[nodiscard]] bool InstallSyscallFilter();

// The filter InstallSyscallFilter installs, empty when the build has none.
[[nodiscard]] std::span<const sock_filter> SyscallFilterProgram();

}  // namespace orvendal
