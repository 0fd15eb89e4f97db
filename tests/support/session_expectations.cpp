/*
 * Runs one whole session in a login sandbox of its own and compares answers, log and exit. The log
 * is read after RunServer has returned, when the server has been reaped and can add no more lines.
 */
#include "support/session_expectations.h"

#include <gtest/gtest.h>

#include "support/login_transcript.h"

namespace orvendal::testing {

void ExpectSession(std::string_view input, std::string_view answers, const std::vector<std::string>& log,
                   std::string_view extra_config, const Environment& environment) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox, extra_config);
  const ServerRun run = RunServer(sandbox, input, environment);
  EXPECT_EQ(AfterGreeting(run.output), answers) << Visible(run.output);
  EXPECT_EQ(sandbox.LogMessages(), log);
  ExpectCleanExit(run);
}

std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) joined += part;
  return joined;
}

}  // namespace orvendal::testing
