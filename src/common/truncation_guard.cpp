#include "common/truncation_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace orvendal {
namespace {

// A guarded range; start 0 marks a free place. The signal handler reads
// these while the process may be changing them, hence the atomics.
struct GuardedRange {
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::size_t> length{0};
};

GuardedRange guarded[kMaxGuardedMappings];
std::uintptr_t page_size = 0;

// A page of the mapping lies beyond the file's end: a page of zeros takes
// its place (mmap is a plain system call, safe in a handler), and the read
// that faulted runs again on it. Any other bus error ends the process as it
// would have without this handler.
void OnBusError(int signal_number, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (const GuardedRange& range : guarded) {
    const std::uintptr_t start = range.start.load(std::memory_order_acquire);
    if (start == 0 || address < start || address - start >= range.length.load(std::memory_order_acquire)) continue;
    void* const page = reinterpret_cast<void*>(address & ~(page_size - 1));
    if (::mmap(page, page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) return;
    break;
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

bool InstallHandler() {
  static const bool installed = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    if (size <= 0) return false;
    page_size = static_cast<std::uintptr_t>(size);
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    ::sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  return installed;
}

}  // namespace

bool GuardMapping(const void* start, std::size_t length) {
  if (start == nullptr || !InstallHandler()) return false;
  for (GuardedRange& range : guarded) {
    if (range.start.load(std::memory_order_relaxed) != 0) continue;
    range.length.store(length, std::memory_order_release);
    range.start.store(reinterpret_cast<std::uintptr_t>(start), std::memory_order_release);
    return true;
  }
  return false;
}

void UnguardMapping(const void* start) {
  for (GuardedRange& range : guarded) {
    if (range.start.load(std::memory_order_relaxed) == reinterpret_cast<std::uintptr_t>(start)) {
      range.start.store(0, std::memory_order_release);
    }
  }
}

}  // namespace orvendal
