#include "common/process_id.h"

#include <pthread.h>
#include <unistd.h>

namespace orvendal {
namespace {

long cached_pid = 0;

void ForgetPidInChild() { cached_pid = static_cast<long>(::getpid()); }

}  // namespace

long ProcessId() {
  // Asked once; a child of fork (the tests' logins) asks anew, so that it
  // never names its locks by its parent's PID.
  static const bool registered = [] {
    cached_pid = static_cast<long>(::getpid());
    return ::pthread_atfork(nullptr, nullptr, ForgetPidInChild) == 0;
  }();
  (void)registered;
  return cached_pid;
}

}  // namespace orvendal
