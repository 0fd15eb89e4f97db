#include "mailbox/mailbox_lock.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/text_conversions.h"
#include "support/sandbox.h"

namespace orvendal {
namespace {

using testing::DeadPid;
using testing::Sandbox;

class MailboxLockTest : public ::testing::Test {
 protected:
  MailboxLockTest() {
    sandbox_.MakeMailbox("alice");
    settings_.log_file = sandbox_.Path(Sandbox::kLogFile).string();
    settings_.mail_dir = sandbox_.Path("mail/alice").string() + "/";
    lock_path_ = settings_.mail_dir + "lockfile";
  }

  Sandbox sandbox_;
  Settings settings_;
  std::string lock_path_;
  const std::string own_pid_ = IntToText(::getpid());
};

TEST_F(MailboxLockTest, ActsOnEveryLockState) {
  const std::string dead_pid = IntToText(DeadPid());
  const std::string own_lock = " " + own_pid_ + "\n";
  const std::string path = lock_path_;
  const struct {
    const char* label;
    std::optional<std::string> content;  // nothing: no lock file
    LockOutcome outcome;
    std::vector<std::string> log;
  } cases[] = {
      {"no lock file", std::nullopt, LockOutcome::kTaken, {}},
      {"live PID", " " + own_pid_ + "\n", LockOutcome::kInUse,
       {"Connection closed: mailbox already LOCKed (" + path + ") by PID " + own_pid_ + "."}},
      {"live PID without blank or LF", own_pid_, LockOutcome::kInUse,
       {"Connection closed: mailbox already LOCKed (" + path + ") by PID " + own_pid_ + "."}},
      {"live PID with a fraction", own_pid_ + ".4\n", LockOutcome::kInUse,
       {"Connection closed: mailbox already LOCKed (" + path + ") by PID " + own_pid_ + ".4."}},
      {"live PID with trailing text", own_pid_ + "abc\n", LockOutcome::kInUse,
       {"Connection closed: mailbox already LOCKed (" + path + ") by PID " + own_pid_ + "abc."}},
      {"stale PID", " " + dead_pid + "\n", LockOutcome::kTaken,
       {"Invalid lock detected (PID " + dead_pid + "). This lock has been ignored."}},
      {"no number", "abc\n", LockOutcome::kTaken, {"Invalid lock detected (PID abc). This lock has been ignored."}},
      {"negative number", "-5\n", LockOutcome::kTaken,
       {"Invalid lock detected (PID -5). This lock has been ignored."}},
      {"second line ignored", " " + dead_pid + "\n " + own_pid_ + "\n", LockOutcome::kTaken,
       {"Invalid lock detected (PID " + dead_pid + "). This lock has been ignored."}},
      {"empty", "", LockOutcome::kUnreadable,
       {"Unable to retrieve the content of the LOCK at " + path + ". Connection aborted."}},
      {"blank", "   \r\n", LockOutcome::kUnreadable,
       {"Unable to retrieve the content of the LOCK at " + path + ". Connection aborted."}},
      {"blank first line, PID on the second", "\n " + own_pid_ + "\n", LockOutcome::kUnreadable,
       {"Unable to retrieve the content of the LOCK at " + path + ". Connection aborted."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(sandbox_.Path(Sandbox::kLogFile));
    std::filesystem::remove(lock_path_);
    if (c.content) sandbox_.Write("mail/alice/lockfile", *c.content);

    EXPECT_EQ(LockMailbox(settings_), c.outcome);
    EXPECT_EQ(sandbox_.LogMessages(), c.log);
    const std::optional<std::string> after = sandbox_.Read("mail/alice/lockfile");
    EXPECT_EQ(after, c.outcome == LockOutcome::kTaken ? std::optional<std::string>(own_lock) : c.content);
  }
}

TEST_F(MailboxLockTest, NeverFollowsALinkNamedLockfile) {
  sandbox_.Write("etc/precious", "12345\nsecond line\n");
  std::filesystem::create_symlink(sandbox_.Path("etc/precious"), lock_path_);

  EXPECT_EQ(LockMailbox(settings_), LockOutcome::kWriteFailed);
  EXPECT_EQ(sandbox_.LogMessages(),
            std::vector<std::string>{"ERROR: Couldn't write a LOCK (" + lock_path_ + ")! Connection closed."});
  EXPECT_EQ(sandbox_.Read("etc/precious"), "12345\nsecond line\n");
  EXPECT_TRUE(std::filesystem::is_symlink(lock_path_));

  // A dangling link is not created through either.
  std::filesystem::remove(lock_path_);
  std::filesystem::create_symlink(sandbox_.Path("etc/created-through-link"), lock_path_);
  EXPECT_EQ(LockMailbox(settings_), LockOutcome::kWriteFailed);
  EXPECT_FALSE(sandbox_.Exists("etc/created-through-link"));
}

TEST_F(MailboxLockTest, MissingMailboxFolderCannotBeLocked) {
  settings_.mail_dir = sandbox_.Path("mail/nobody").string() + "/";
  EXPECT_EQ(LockMailbox(settings_), LockOutcome::kWriteFailed);
  EXPECT_EQ(sandbox_.LogMessages(), std::vector<std::string>{"ERROR: Couldn't write a LOCK (" + settings_.mail_dir +
                                                             "lockfile)! Connection closed."});
}

// A lock that cannot be written whole (here a file size limit cuts the write
// short, as a full disk would) is removed, not left behind half written.
TEST_F(MailboxLockTest, ShortWriteLeavesNoLockBehind) {
  settings_.log_level = 0;  // the log could not be written under the limit either
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{3, 3};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(LockMailbox(settings_) == LockOutcome::kWriteFailed ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_FALSE(sandbox_.Exists("mail/alice/lockfile"));
}

TEST_F(MailboxLockTest, UnlockRemovesTheFileAndReportsAMissingOne) {
  ASSERT_EQ(LockMailbox(settings_), LockOutcome::kTaken);
  EXPECT_TRUE(UnlockMailbox(settings_.mail_dir));
  EXPECT_FALSE(sandbox_.Exists("mail/alice/lockfile"));
  EXPECT_FALSE(UnlockMailbox(settings_.mail_dir));
}

TEST(ProcessAlive, KnowsRunningProcessesOnly) {
  EXPECT_TRUE(ProcessAlive(static_cast<std::int32_t>(::getpid())));
  EXPECT_FALSE(ProcessAlive(DeadPid()));
  for (const std::int32_t never : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
    EXPECT_FALSE(ProcessAlive(never)) << never;
  }
}

}  // namespace
}  // namespace orvendal
