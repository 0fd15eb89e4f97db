#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/login_transcript.h"
#include "support/mailbox_session.h"
#include "support/sandbox.h"
#include "support/session_expectations.h"
#include "support/socket_session.h"

namespace orvendal::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::string_view kStillHere = "+OK Yup, still here.\r\n";

// The text repeated count times.
std::string Repeated(std::string_view text, std::size_t count) {
  std::string repeated;
  for (std::size_t i = 0; i < count; ++i) repeated += text;
  return repeated;
}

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

// With IDLETIMEOUT=1 the client below never leaves the server waiting as long
// as the idle limit, yet a request line must be whole within a second of its
// first byte, and the login within three idle limits; a logged-in client that
// sends whole requests keeps its session.
TEST(IdleLimit, AClientThatSendsInDripsIsLetGoWhenALineOrTheLoginTakesTooLong) {
  constexpr milliseconds kTick{400};
  constexpr milliseconds kDripLength{6000};
  constexpr std::string_view kRequest = "NOOP\r\n";
  const struct {
    const char* label;
    bool logs_in;
    std::size_t piece_size;  // bytes of kRequest sent at each tick
    std::string_view answer;   // to each whole request
    milliseconds ends_after;   // the window in which the session must end;
    milliseconds ends_before;  // both zero: it lasts through the drip
  } cases[] = {
      {"a byte at a time before login", false, 1, kNope, milliseconds(900), milliseconds(2500)},
      {"a byte at a time after login", true, 1, kStillHere, milliseconds(900), milliseconds(2500)},
      {"whole requests before login", false, kRequest.size(), kNope, milliseconds(2000), milliseconds(4500)},
      {"whole requests after login", true, kRequest.size(), kStillHere, milliseconds(0), milliseconds(0)},
  };
  struct Run {
    std::unique_ptr<Sandbox> sandbox;
    std::unique_ptr<SocketSession> session;
    std::string_view start;  // what came before the answers to the drip
    std::optional<milliseconds> ended;
  };
  std::vector<Run> runs;
  for (const auto& c : cases) {
    auto sandbox = std::make_unique<Sandbox>();
    PrepareLoginSandbox(*sandbox, "IDLETIMEOUT=1\n");
    auto session = std::make_unique<SocketSession>(*sandbox, SocketSession::BrokenPipe::kIgnored);
    if (c.logs_in) session->Send(kAlicePassLogin);
    ASSERT_TRUE(session->ReadUntilContains(c.logs_in ? kAuthPassed : "\r\n")) << c.label;
    runs.push_back({std::move(sandbox), std::move(session), {}, {}});
  }
  const steady_clock::time_point start = steady_clock::now();
  for (int tick = 0; steady_clock::now() - start < kDripLength; ++tick) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].ended) continue;
      const std::size_t size = cases[i].piece_size;
      const std::size_t at = tick * size % kRequest.size();
      if (!runs[i].session->TrySend(kRequest.substr(at, size)) || runs[i].session->ReadUntilEnd(milliseconds(1))) {
        runs[i].ended = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
      }
    }
    std::this_thread::sleep_until(start + (tick + 1) * kTick);
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    SocketSession& session = *runs[i].session;
    const bool lasts = c.ends_before == milliseconds(0);
    if (lasts) {
      EXPECT_FALSE(runs[i].ended) << "ended after " << runs[i].ended.value_or(milliseconds(0)).count() << " ms";
      session.Send("QUIT\r\n");
    } else if (!runs[i].ended) {
      ADD_FAILURE() << "the session lasted through the drip";
    } else {
      EXPECT_GE(*runs[i].ended, c.ends_after);
      EXPECT_LT(*runs[i].ended, c.ends_before);
    }
    EXPECT_TRUE(session.ReadUntilEnd(std::chrono::seconds(5)));
    EXPECT_EQ(session.Wait(), 0);
    EXPECT_EQ(runs[i].sandbox->Read("stderr"), "");
    std::string answers = c.logs_in ? AfterLogin(session.Received()) : AfterGreeting(session.Received());
    if (lasts) {
      ASSERT_TRUE(answers.ends_with(kBye)) << Visible(answers);
      answers.resize(answers.size() - kBye.size());
      EXPECT_GE(answers.size(), 10 * c.answer.size());
    }
    EXPECT_EQ(answers, Repeated(c.answer, answers.size() / c.answer.size()));
    std::vector<std::string> log = {kConnectedLog};
    if (c.logs_in) log.push_back(std::string(kAliceLoginLog));
    log.push_back(lasts ? kQuitLog + "." : kClosedLog);
    EXPECT_EQ(runs[i].sandbox->LogMessages(), log);
    EXPECT_FALSE(runs[i].sandbox->Exists("mail/alice/lockfile"));
  }
}

// A client that keeps its connection open but takes no byte of its answers
// for the idle limit is gone: its session ends as at the end of its input,
// before login as after it, where the lock is released and the message kept.
TEST(IdleLimit, AClientThatTakesNoByteOfItsAnswersIsLetGo) {
  const std::string message = "Subject: large\r\n\r\n" + std::string(8 << 20, 'x') + "\r\n";
  const struct {
    const char* label;
    std::string requests;
    std::vector<std::string> log;
  } cases[] = {
      {"answers before login", Repeated("CAPA\r\n", 10000), {kConnectedLog, kClosedLog}},
      {"a message after login", std::string(kAlicePassLogin) + "RETR 1\r\n",
       {kConnectedLog, std::string(kAliceLoginLog), kClosedLog}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sandbox;
    PrepareLoginSandbox(sandbox, "IDLETIMEOUT=1\n");
    const std::vector<std::string> names = WriteMessages(sandbox, {message});
    SocketSession session(sandbox, SocketSession::BrokenPipe::kIgnored);
    session.Send(c.requests);
    EXPECT_EQ(session.Wait(), 0) << "the session did not end by itself";
    EXPECT_EQ(sandbox.Read("stderr"), "");
    EXPECT_EQ(sandbox.LogMessages(), c.log);
    EXPECT_FALSE(sandbox.Exists("mail/alice/lockfile"));
    EXPECT_EQ(sandbox.Read("mail/alice/new/" + names[0]), message);
  }
}

}  // namespace
}  // namespace orvendal::testing
