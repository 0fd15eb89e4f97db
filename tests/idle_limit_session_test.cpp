/*
 * Runs servers with different IDLETIMEOUT settings and checks when silence ends a session. The
 * first test logs in, goes quiet and expects the server to finish by itself, dropping its deletion
 * marks and lock. The second holds four sessions through one shared silence and expects each to
 * answer afterwards. Each server works in its own sandbox, whose configuration is written before
 * the server starts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/login_transcript.h"
#include "support/mailbox_session.h"
#include "support/sandbox.h"
#include "support/session_expectations.h"

namespace orvendal::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The pause-free test server accepts idle limits down to one second; the
// paused one keeps the shipped minimum of 600 seconds.

TEST(IdleLimit, ASilentClientIsLetGoAsAtTheEndOfItsInput) {
  const struct {
    const char* label;
    std::string requests;  // after the login; the last one may be cut short
    std::string answers;
  } cases[] = {
      {"after a DELE", "DELE 1\r\n", "+OK Message has been marked as deleted.\r\n"},
      {"in the middle of a line", "DELE 1\r\nNOOP", "+OK Message has been marked as deleted.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sandbox;
    PrepareLoginSandbox(sandbox, "IDLETIMEOUT=1\n");
    const std::vector<std::string> names = WriteMessages(sandbox, {"Subject: kept\r\n\r\nbody\r\n"});
    ServerProcess server(sandbox);
    ASSERT_TRUE(server.SendAll(std::string(kAlicePassLogin) + c.requests));
    const steady_clock::time_point start = steady_clock::now();
    // The server ends by itself while its input stays open.
    const std::string output = server.ReadUntil("no such output", std::chrono::seconds(15));
    const auto waited = steady_clock::now() - start;
    const ServerRun run = server.Finish();
    EXPECT_LT(waited, std::chrono::seconds(15)) << "the session did not end";
    // The clock starts once SendAll has returned, when the server's one second may already be
    // running, so 100 ms of slack is allowed.
    EXPECT_GE(waited, milliseconds(900));
    // The unfinished NOOP gets no answer, so both cases expect just the reply to DELE.
    EXPECT_EQ(AfterLogin(run.output), c.answers);
    ExpectCleanExit(run);
    // With no QUIT sent, the log ends in kClosedLog and the marked message must stay in new/.
    EXPECT_EQ(sandbox.LogMessages(), (std::vector<std::string>{kConnectedLog, std::string(kAliceLoginLog), kClosedLog}));
    EXPECT_FALSE(sandbox.Exists("mail/alice/lockfile"));
    EXPECT_TRUE(sandbox.Exists("mail/alice/new/" + names[0])) << "a deletion was carried out";
  }
}

TEST(IdleLimit, ShorterLimitsCountAsTheMinimumAndNoSettingMeansNoLimit) {
  const struct {
    const char* label;
    std::string config;
    ServerBuild build;
  } cases[] = {
      {"one second below the minimum", "IDLETIMEOUT=1\n", ServerBuild::kWithPauses},
      {"no setting", "", ServerBuild::kPauseFree},
      {"zero", "IDLETIMEOUT=0\n", ServerBuild::kPauseFree},
      {"negative", "IDLETIMEOUT=-5\n", ServerBuild::kPauseFree},
  };
  // All four wait through the same silence, longer than the one second.
  std::vector<std::unique_ptr<Sandbox>> sandboxes;
  // Declared after the sandboxes so that the servers are destroyed first, while their folders
  // still exist.
  std::vector<std::unique_ptr<ServerProcess>> servers;
  for (const auto& c : cases) {
    sandboxes.push_back(std::make_unique<Sandbox>());
    PrepareLoginSandbox(*sandboxes.back(), c.config);
    servers.push_back(std::make_unique<ServerProcess>(*sandboxes.back(), Environment{}, c.build));
    // No login and no line end: the silence falls inside a command, which the later "\r\n"
    // completes.
    ASSERT_TRUE(servers.back()->SendAll("NOOP"));
  }
  std::this_thread::sleep_for(milliseconds(2500));
  for (std::size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    ASSERT_TRUE(servers[i]->SendAll("\r\nQUIT\r\n"));
    const ServerRun run = servers[i]->Finish();
    // kNope shows that the half-sent NOOP outlasted the 2.5 seconds.
    EXPECT_EQ(AfterGreeting(run.output), Joined({kNope, kBye}));
    ExpectCleanExit(run);
  }
}

}  // namespace
}  // namespace orvendal::testing
