// The mailbox lock between two hosts on one mail store, each simulated by
// its own UTS, PID and mount namespaces with a host name and a boot id of
// its own.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/login_transcript.h"
#include "support/sandbox.h"
#include "support/simulated_host.h"

namespace orvendal::testing {
namespace {

constexpr std::string_view kInUse =
    "-ERR [IN-USE] Unable to obtain a lock. You can't use several simulteanous sessions!\r\n";
constexpr uid_t kNobody = 65534;

const HostSpec kHostA{"mx-a", "aaaaaaaa-1111-4111-8111-111111111111"};
const HostSpec kHostB{"mx-b", "bbbbbbbb-2222-4222-8222-222222222222"};
// Host A after a reboot.
const HostSpec kHostARebooted{"mx-a", "aaaaaaaa-3333-4333-8333-333333333333"};

int CountLinesOf(const std::string& text) {
  int lines = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
  return lines;
}

std::string LoginAnswers(std::string_view answer) {
  return "+OK Tell me more.\r\n" + std::string(answer);
}

// The answers after the greeting, or the whole output when there is none.
std::string AnswersOf(const std::string& output) {
  const std::size_t end = output.find("\r\n");
  return end == std::string::npos ? output : output.substr(end + 2);
}

// Seconds since the file was last modified.
std::int64_t AgeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return static_cast<std::int64_t>(std::time(nullptr)) - status.st_mtime;
}

class HeavyMailboxLockHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = SimulatedHostsUnavailable();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }

  // One login of alice on the host; returns its answers after the greeting.
  // A session that got in stays until `held` is reset.
  std::string LoginOn(const HostSpec& host, std::unique_ptr<HostSessions>& held) {
    held = std::make_unique<HostSessions>(sandbox_, host, 1);
    held->Send(0, kAlicePassLogin);
    return AnswersOf(held->ReadLines(0, 3));
  }

  [[nodiscard]] std::string LockPath() const { return sandbox_.Path("mail/alice/lockfile").string(); }

  Sandbox sandbox_;
};

// Twenty logins at one moment, ten on each host, for a mailbox without a
// lock and for one with a stale lock: exactly one gets in each round. The
// servers cannot read the mailbox folder (mode 0733), so the folder guard,
// which one kernel would share between the two hosts, plays no part.
TEST_F(HeavyMailboxLockHosts, ExactlyOneOfTwentyLoginsAcrossBothHostsWins) {
  constexpr int kPerHost = 10;
  constexpr int kRounds = 100;
  PrepareLoginSandbox(sandbox_, "LOGLEVEL=0\n");
  const std::filesystem::path folder = sandbox_.Path("mail/alice");
  for (const auto& path : {sandbox_.Root(), sandbox_.Path("mail")}) ASSERT_EQ(::chmod(path.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(sandbox_.Path("etc").c_str(), 0755), 0);
  for (const char* file : {"etc/orvendal.conf", "etc/orvendal.auth"}) {
    ASSERT_EQ(::chmod(sandbox_.Path(file).c_str(), 0644), 0);
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0733), 0);

  for (const bool stale_lock : {false, true}) {
    int rounds_won_on_a = 0;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(stale_lock ? "stale lock" : "no lock") + ", round " + std::to_string(round));
      if (stale_lock) {
        // Left by a session of host A that died long ago: stale for both.
        sandbox_.Write("mail/alice/lockfile", " 4242\nhost mx-a\nboot " + kHostA.boot_id + "\npidns 4026532000\n");
        const timespec old[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, LockPath().c_str(), old, 0), 0);
        ASSERT_EQ(::chown(LockPath().c_str(), kNobody, kNobody), 0);
      }
      HostSessions a(sandbox_, kHostA, kPerHost, kNobody);
      HostSessions b(sandbox_, kHostB, kPerHost, kNobody);
      HostSessions* hosts[] = {&a, &b};
      // Every server greets before any login is sent.
      for (HostSessions* host : hosts) {
        for (int i = 0; i < kPerHost; ++i) ASSERT_EQ(CountLinesOf(host->ReadLines(i, 1)), 1);
      }
      for (int i = 0; i < kPerHost; ++i) {
        for (HostSessions* host : hosts) host->Send(i, kAlicePassLogin);
      }
      int winners = 0;
      int refused = 0;
      for (HostSessions* host : hosts) {
        for (int i = 0; i < kPerHost; ++i) {
          const std::string answers = AnswersOf(host->ReadLines(i, 3));
          if (answers == LoginAnswers(kAuthPassed)) {
            ++winners;
            if (host == &a) ++rounds_won_on_a;
          } else if (answers == LoginAnswers(kInUse)) {
            ++refused;
          } else {
            ADD_FAILURE() << "unexpected answers: " << Visible(answers);
          }
        }
      }
      ASSERT_EQ(winners, 1);
      ASSERT_EQ(refused, 2 * kPerHost - 1);
      EXPECT_TRUE(a.Finish());
      EXPECT_TRUE(b.Finish());
      // The winner's end of input released the lock; no private file or
      // claim is left.
      std::vector<std::string> left;
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != "new" && name != "cur") left.push_back(name);
      }
      ASSERT_EQ(left, std::vector<std::string>{});
    }
    // Both hosts win some rounds: the race is real.
    RecordProperty(stale_lock ? "rounds_won_on_a_stale" : "rounds_won_on_a_free", rounds_won_on_a);
    EXPECT_GT(rounds_won_on_a, 0);
    EXPECT_LT(rounds_won_on_a, kRounds);
  }
}

// A session of host A killed while it holds the lock: host A takes the
// lock over at once (nobody holds its flock on the same kernel and boot),
// host B only once the lock is older than LOCKSTALEAGE (2 s here).
TEST_F(HeavyMailboxLockHosts, AnotherHostTakesADeadSessionsLockOnlyAfterTheStaleAge) {
  PrepareLoginSandbox(sandbox_, "LOCKSTALEAGE=2\n");
  std::unique_ptr<HostSessions> session;
  const auto kill_a_session_holding_the_lock = [&]() -> std::string {
    EXPECT_EQ(LoginOn(kHostA, session), LoginAnswers(kAuthPassed));
    const std::optional<std::string> lock = sandbox_.Read("mail/alice/lockfile");
    EXPECT_TRUE(lock && lock->find("\nhost mx-a\nboot " + kHostA.boot_id + "\npidns ") != std::string::npos)
        << (lock ? Visible(*lock) : "no lock");
    session->Kill();
    EXPECT_TRUE(WaitForFlockFree(LockPath()));
    const std::string first_line = lock ? lock->substr(0, lock->find('\n')) : "";
    return first_line.substr(first_line.find_first_not_of(' '));
  };

  // Host B, while the dead session's lock is young: in use.
  const std::string dead_pid = kill_a_session_holding_the_lock();
  const std::filesystem::path lock_path = LockPath();
  ASSERT_LE(AgeOf(lock_path), 1);
  EXPECT_EQ(LoginOn(kHostB, session), LoginAnswers(kInUse));
  session.reset();
  // Older than the stale age: host B takes it over.
  while (AgeOf(lock_path) <= 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(LoginOn(kHostB, session), LoginAnswers(kAuthPassed));
  EXPECT_NE(sandbox_.Read("mail/alice/lockfile")->find("\nhost mx-b\n"), std::string::npos);
  EXPECT_TRUE(session->Finish());

  // The same dead lock on host A itself is taken over at once.
  const std::string second_dead_pid = kill_a_session_holding_the_lock();
  EXPECT_EQ(LoginOn(kHostA, session), LoginAnswers(kAuthPassed));
  EXPECT_TRUE(session->Finish());

  const std::vector<std::string> log = sandbox_.LogMessages();
  const std::string logged_in = "Successfull (clear-text) authentication for user alice";
  const std::vector<std::string> expected = {
      "Connection received.", logged_in,  // host A, killed
      "Connection received.", logged_in,
      "Connection closed: mailbox already LOCKed (mail/alice/lockfile) by PID " + dead_pid + ".",
      "Connection received.", logged_in,
      "Invalid lock detected (PID " + dead_pid + "). This lock has been ignored.",
      "Connection closed by the client.",
      "Connection received.", logged_in,  // host A, killed again
      "Connection received.", logged_in,
      "Invalid lock detected (PID " + second_dead_pid + "). This lock has been ignored.",
      "Connection closed by the client.",
  };
  EXPECT_EQ(log, expected);
}

// After a reboot (a new boot id) host A's old lock is stale at once, while
// another host still sees it in use until its stale age.
TEST_F(HeavyMailboxLockHosts, ANewBootIdFreesThisHostsOldLocks) {
  PrepareLoginSandbox(sandbox_);
  std::unique_ptr<HostSessions> session;
  ASSERT_EQ(LoginOn(kHostA, session), LoginAnswers(kAuthPassed));
  session->Kill();
  ASSERT_TRUE(WaitForFlockFree(LockPath()));

  EXPECT_EQ(LoginOn(kHostB, session), LoginAnswers(kInUse));
  EXPECT_EQ(LoginOn(kHostARebooted, session), LoginAnswers(kAuthPassed));
  EXPECT_NE(sandbox_.Read("mail/alice/lockfile")->find("\nboot " + kHostARebooted.boot_id + "\n"),
            std::string::npos);
  EXPECT_TRUE(session->Finish());
  EXPECT_FALSE(sandbox_.Exists("mail/alice/lockfile"));
}

}  // namespace
}  // namespace orvendal::testing
