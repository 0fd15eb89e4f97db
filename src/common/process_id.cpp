/*
 * Keeps the id in a local static, initialised on the first call.
 */
#include "common/process_id.h"

#include <unistd.h>

namespace orvendal {

long ProcessId() {
  static const long pid = static_cast<long>(::getpid());
  return pid;
}

}  // namespace orvendal
