#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <span>

#include "config/setting_overrides.h"
#include "session/session_driver.h"

// One client connection on standard input and output. Of the command line
// only TLSMODE= and TLSREQUIRED= count (see SettingOverrides); it is handed
// on whole when the session moves to the TLS build.
int main(int argc, char** argv) {
  // A core of this process would hold the whole user table: none is written,
  // whatever limit the process was started with, and nobody may attach to it.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);
  // A client that hangs up makes the next write fail, which ends the session
  // with its cleanup; the broken-pipe signal would end it without.
  (void)std::signal(SIGPIPE, SIG_IGN);
  // The heap grows in one step big enough for a whole session's buffers,
  // the output buffer included, instead of a system call for each growth
  // or large buffer: pages that are never touched cost no memory.
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  (void)::mallopt(M_TOP_PAD, 1 << 20);
  // argv[0] is the program's name, whatever the super-server put there.
  const std::span<const char* const> arguments(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0);
  orvendal::RunSession(STDIN_FILENO, STDOUT_FILENO,
                       orvendal::SettingOverrides(arguments.empty() ? arguments : arguments.subspan(1)), argv);
}
