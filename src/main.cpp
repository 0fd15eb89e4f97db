#include <malloc.h>
#include <unistd.h>

#include "session/session_driver.h"

// One client connection on standard input and output; the command line is
// ignored.
int main() {
  // The heap grows in one step big enough for a whole session's buffers:
  // pages that are never touched cost no memory, and each growth of the
  // heap would be one more system call.
  (void)::mallopt(M_TOP_PAD, 1 << 20);
  orvendal::RunSession(STDIN_FILENO, STDOUT_FILENO);
}
