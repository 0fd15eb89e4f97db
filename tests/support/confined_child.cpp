/*
 * Runs a probe in a forked child that moves into the sandbox folder and confines itself there, so
 * that the test process stays unconfined and learns the result from the exit status.
 */
#include "support/confined_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "auth/credential_check.h"
#include "confinement/confinement.h"

namespace orvendal::testing {

Settings SandboxSettings() {
  Settings settings;
  settings.log_file = std::string(Sandbox::kLogFile);
  settings.mail_dir = "mail/$USER/";
  return settings;
}

int RunConfined(const Sandbox& sandbox, ConfinementStep step, const std::function<int()>& probe) {
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return -1;
  }
  if (child == 0) {
    // The relative paths in the settings depend on this folder. Status 255 is kept for a failed
    // move, as probe results are clamped to 254.
    if (::chdir(sandbox.Root().c_str()) != 0) ::_exit(255);
    Settings settings = SandboxSettings();
    (void)ConfineBeforeGreeting(settings);
    if (step == ConfinementStep::kLoggedIn) {
      settings.mail_dir = ExpandMailDir(settings.mail_dir, "alice");
      (void)ConfineToMailbox(settings);
    }
    ::_exit(std::clamp(probe(), 0, 254));
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace orvendal::testing
