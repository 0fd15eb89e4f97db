#pragma once

#include <functional>

#include "config/settings.h"
#include "support/sandbox.h"

namespace orvendal::testing {

// How far a session has confined itself.
enum class ConfinementStep {
  kBeforeGreeting,  // settings and user table read
  kLoggedIn,        // and narrowed to alice's mailbox after her login
};

// The settings of a sandbox session: LOGFILE log/orvendal.log and MAILDIR
// mail/$USER/, both relative to the sandbox folder.
Settings SandboxSettings();

// Runs probe in a forked child that works in the sandbox folder and has
// confined itself as a session does up to step. The child's result is the
// probe's: 0 when what it tried worked, otherwise an errno value; -1 when
// the child did not end by itself.
int RunConfined(const Sandbox& sandbox, ConfinementStep step, const std::function<int()>& probe);

}  // namespace orvendal::testing
