/*
 * Starts the server in a sandbox and checks that its confinement is visible from outside, first in
 * the kernel's status file for the process, then in the log. The status is read between two
 * exchanges, while the server waits for input and is sure to exist.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/text_conversions.h"
#include "confinement/landlock_rules.h"
#include "confinement/syscall_filter.h"
#include "support/mailbox_session.h"
#include "support/sandbox.h"
#include "support/session_expectations.h"

namespace orvendal::testing {
namespace {

// The lines of /proc/PID/status an administrator checks.
std::vector<std::string> ConfinementStatus(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::vector<std::string> fields;
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps "Seccomp:" from matching "Seccomp_filters:" too. If the process is gone,
    // nothing is read and the comparison with three lines fails.
    if (line.starts_with("NoNewPrivs:") || line.starts_with("Seccomp:") || line.starts_with("Seccomp_filters:")) {
      fields.push_back(line);
    }
  }
  return fields;
}

TEST(ConfinementSession, ShowsInProcStatusBeforeAndAfterLogin) {
  Sandbox sandbox;
  sandbox.WriteConfig(Sandbox::kDefaultConfig);
  sandbox.WriteUsers("alice secret\n");
  sandbox.MakeMailbox("alice");
  // Seccomp 2 is the kernel's filter mode, 0 means off. The same lines are expected before and
  // after the login, so logging in may not add a second filter.
  const std::vector<std::string> expected =
      SyscallFilterBuiltIn() ? std::vector<std::string>{"NoNewPrivs:\t1", "Seccomp:\t2", "Seccomp_filters:\t1"}
                             : std::vector<std::string>{"NoNewPrivs:\t1", "Seccomp:\t0", "Seccomp_filters:\t0"};

  ServerProcess server(sandbox);
  EXPECT_TRUE(server.ReadUntil("@Orvendal>\r\n").starts_with("+OK Welcome"));
  EXPECT_EQ(ConfinementStatus(server.Pid()), expected) << "before the login";
  server.Send("USER alice\r\nPASS secret\r\n");
  EXPECT_EQ(server.ReadUntil(kLoggedIn), kLoggedIn);
  EXPECT_EQ(ConfinementStatus(server.Pid()), expected) << "after the login";
  server.Send("QUIT\r\n");
  const ServerRun run = server.Finish();
  EXPECT_TRUE(run.output.ends_with(std::string(kLoggedIn) + "+OK See you later!\r\n")) << Visible(run.output);
  ExpectCleanExit(run);
}

// Below LOGLEVEL 4 the log stays as it was; from 4 on it names what the
// confinement put in place, right after the connection line.
TEST(ConfinementSession, LogLevelFourNamesTheConfinement) {
  const int abi = LandlockAbi();
  // With an older ABI the line would also name the protections left out and no longer match the
  // text built below.
  if (abi < 6) GTEST_SKIP() << "the kernel offers Landlock ABI " << abi << "; the line checked needs 6 or more";
  const std::string line = "Confinement: Landlock ABI " + IntToText(abi) + "; " +
                           (SyscallFilterBuiltIn() ? "system-call filter on." : "no system-call filter in this build.");
  for (const int level : {3, 4}) {
    SCOPED_TRACE(level);
    Sandbox sandbox;
    sandbox.WriteConfig(std::string(Sandbox::kDefaultConfig) + "LOGLEVEL=" + IntToText(level) + "\n");
    sandbox.WriteUsers("alice secret\n");
    const ServerRun run = RunServer(sandbox, "QUIT\r\n");
    ExpectCleanExit(run);
    std::vector<std::string> log{std::string(kConnectedLog), "Client said: \"QUIT\"", std::string(kQuitLog)};
    // Index 1 is right behind the connection line; at level 3 the list stays at three messages.
    if (level >= 4) log.insert(log.begin() + 1, line);
    EXPECT_EQ(sandbox.LogMessages(), log);
  }
}

}  // namespace
}  // namespace orvendal::testing
