#include <malloc.h>
#include <unistd.h>

#include "session/session_driver.h"

// One client connection on standard input and output; the command line is
// ignored.
int main() {
  // The heap grows in one step big enough for a whole session's buffers,
  // the output buffer included, instead of a system call for each growth
  // or large buffer: pages that are never touched cost no memory.
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  (void)::mallopt(M_TOP_PAD, 1 << 20);
  orvendal::RunSession(STDIN_FILENO, STDOUT_FILENO);
}
