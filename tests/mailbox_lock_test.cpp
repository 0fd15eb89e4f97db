/*
 * Exercises the mailbox lock end to end: real lock files are planted in a sandbox folder,
 * LockMailbox is called on them, and the outcome, the log, the lock file and the names left in the
 * folder are compared with what is expected. The held lock lives in process-wide state behind
 * LockMailbox, RefreshLockIfDue, UnlockMailbox and CloseLockDescriptor, so the fixture closes it
 * after each test. Where a login must be another user, face a resource limit or race with others,
 * it runs in a forked child that reports through its exit code or a pipe. The plain tests at the
 * end check the file format, the staleness rules and the process probe without a mailbox.
 */
#include "mailbox/mailbox_lock.h"
#include "mailbox/lock_staleness.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text_conversions.h"
#include "common/unique_fd.h"
#include "mailbox/mailbox_folder.h"
#include "mailbox/message_table.h"
#include "session/quit_update.h"
#include "support/sandbox.h"

namespace orvendal {
namespace {

using testing::DeadPid;
using testing::Sandbox;

// Sets a file's modification time the given number of seconds back.
void AgeFile(const std::string& path, std::int64_t seconds) {
  // UTIME_OMIT leaves the access time as it is, so only the modification time moves: 901 seconds
  // back makes a file just older than a 900 second limit.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<std::time_t>(std::time(nullptr) - seconds), 0}};
  // A failed ASSERT returns from this helper only; the calling test is marked failed but runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The names in the folder besides new/, cur/ and the lock file: private
// files or claims a login left behind.
std::vector<std::string> LeftOvers(const std::filesystem::path& folder) {
  // Directory order is unspecified, so a caller that expects more than one name must sort the
  // result before comparing.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "new" && name != "cur" && name != "lockfile") names.push_back(name);
  }
  return names;
}

// GoogleTest builds a new fixture for each test, so changes to settings_ or to the folder in one
// test do not reach the next.
class MailboxLockTest : public ::testing::Test {
 protected:
  MailboxLockTest() {
    sandbox_.MakeMailbox("alice");
    settings_.log_file = sandbox_.Path(Sandbox::kLogFile).string();
    // The trailing slash is needed because the lock path is made by plain concatenation.
    settings_.mail_dir = sandbox_.Path("mail/alice").string() + "/";
    lock_path_ = settings_.mail_dir + "lockfile";
  }
  // A test may end while still holding the lock, and the descriptor belongs to the process rather
  // than to the fixture. The destructor body runs before the members are destroyed, so the sandbox
  // still exists at this point.
  ~MailboxLockTest() override { CloseLockDescriptor(); }

  // Gives the bytes expected in a lock file written by this PID on this host. Tests use it both to
  // plant locks and to check the one a login wrote.
  [[nodiscard]] std::string LockOf(std::int64_t pid, const HostIdentity& owner) const {
    return FormatLockFile(static_cast<long>(pid), owner);
  }

  Sandbox sandbox_;
  Settings settings_;
  std::string lock_path_;
  const HostIdentity self_ = ReadHostIdentity();
  const std::string own_pid_ = IntToText(::getpid());
};

TEST_F(MailboxLockTest, ReadsItsHostIdentityWhole) {
  EXPECT_TRUE(self_.Known());
  EXPECT_EQ(self_.boot_id.size(), 36u) << self_.boot_id;
  // The lock file is read line by line, so a line end kept in the boot ID would split its entry in
  // two.
  EXPECT_EQ(self_.boot_id.find('\n'), std::string::npos);
  EXPECT_NE(RoundToInt(TextToNumber(self_.pid_namespace)), 0);
}

// Each row plants one lock state, calls LockMailbox as this host and checks four things: the
// outcome, the exact log lines, the lock file afterwards and that no private file or claim
// remains.
TEST_F(MailboxLockTest, ActsOnEveryLockState) {
  ASSERT_TRUE(self_.Known());
  const pid_t dead = DeadPid();
  const std::string dead_pid = IntToText(dead);
  // Serves twice: as a planted lock that names this very process, and as the content expected
  // after every row that ends in kTaken.
  const std::string own_lock = LockOf(::getpid(), self_);
  const std::string path = lock_path_;
  // Differs from this host in the boot ID alone, so the PID in that lock is alive here and only
  // the boot can show that the lock is stale.
  HostIdentity earlier_boot = self_;
  earlier_boot.boot_id = "00000000-0000-4000-8000-000000000000";
  const HostIdentity other_host{"elsewhere", "11111111-1111-4111-8111-111111111111", "4026531836"};
  // Same host name and boot but another PID namespace, where a PID number says nothing about the
  // processes seen from here.
  HostIdentity other_container = self_;
  other_container.pid_namespace = "1";
  const std::string in_use_own = "Connection closed: mailbox already LOCKed (" + path + ") by PID " + own_pid_ + ".";
  const std::string stale_own = "Invalid lock detected (PID " + own_pid_ + "). This lock has been ignored.";
  const std::string unreadable = "Unable to retrieve the content of the LOCK at " + path + ". Connection aborted.";
  enum class Kind { kNone, kFile, kFifo, kFolder };
  const struct {
    const char* label;
    Kind kind;
    std::string content;
    std::int64_t age_seconds;  // modification time this far back
    bool flock_held;           // another descriptor holds the lock file's flock meanwhile
    LockOutcome outcome;
    std::vector<std::string> log;
  } cases[] = {
      {"no lock file", Kind::kNone, "", 0, false, LockOutcome::kTaken, {}},
      {"live PID", Kind::kFile, " " + own_pid_ + "\n", 0, false, LockOutcome::kInUse, {in_use_own}},
      {"live PID without blank or LF", Kind::kFile, own_pid_, 0, false, LockOutcome::kInUse, {in_use_own}},
      {"live PID with a fraction", Kind::kFile, own_pid_ + ".4\n", 0, false, LockOutcome::kInUse,
       {"Connection closed: mailbox already LOCKed (" + path + ") by PID " + own_pid_ + ".4."}},
      {"live PID with trailing text", Kind::kFile, own_pid_ + "abc\n", 0, false, LockOutcome::kInUse,
       {"Connection closed: mailbox already LOCKed (" + path + ") by PID " + own_pid_ + "abc."}},
      {"stale PID", Kind::kFile, " " + dead_pid + "\n", 0, false, LockOutcome::kTaken,
       {"Invalid lock detected (PID " + dead_pid + "). This lock has been ignored."}},
      {"no number", Kind::kFile, "abc\n", 0, false, LockOutcome::kTaken,
       {"Invalid lock detected (PID abc). This lock has been ignored."}},
      {"negative number", Kind::kFile, "-5\n", 0, false, LockOutcome::kTaken,
       {"Invalid lock detected (PID -5). This lock has been ignored."}},
      {"second line ignored", Kind::kFile, " " + dead_pid + "\n " + own_pid_ + "\n", 0, false, LockOutcome::kTaken,
       {"Invalid lock detected (PID " + dead_pid + "). This lock has been ignored."}},
      {"empty", Kind::kFile, "", 0, false, LockOutcome::kUnreadable, {unreadable}},
      {"blank", Kind::kFile, "   \r\n", 0, false, LockOutcome::kUnreadable, {unreadable}},
      {"blank first line, PID on the second", Kind::kFile, "\n " + own_pid_ + "\n", 0, false,
       LockOutcome::kUnreadable, {unreadable}},
      {"a FIFO another process holds open", Kind::kFifo, "", 0, false, LockOutcome::kUnreadable, {unreadable}},
      {"a folder", Kind::kFolder, "", 0, false, LockOutcome::kUnreadable, {unreadable}},
      // Locks that name their host.
      {"this host, its flock held", Kind::kFile, own_lock, 0, true, LockOutcome::kInUse, {in_use_own}},
      {"this host, a live PID but its flock free: the PID is another process's now", Kind::kFile, own_lock, 0,
       false, LockOutcome::kTaken, {stale_own}},
      {"this host, an earlier boot", Kind::kFile, LockOf(::getpid(), earlier_boot), 0, false, LockOutcome::kTaken,
       {stale_own}},
      {"another container of this kernel, its flock free", Kind::kFile, LockOf(::getpid(), other_container), 0,
       false, LockOutcome::kTaken, {stale_own}},
      {"another host, fresh", Kind::kFile, LockOf(::getpid(), other_host), 0, false, LockOutcome::kInUse,
       {in_use_own}},
      {"another host, a PID that is dead here does not matter", Kind::kFile, LockOf(dead, other_host), 899, false,
       LockOutcome::kInUse, {"Connection closed: mailbox already LOCKed (" + path + ") by PID " + dead_pid + "."}},
      {"another host, older than the stale age", Kind::kFile, LockOf(::getpid(), other_host), 901, false,
       LockOutcome::kTaken, {stale_own}},
      {"another host, old but its flock held (carried over the network)", Kind::kFile, LockOf(::getpid(), other_host),
       5000, true, LockOutcome::kInUse, {in_use_own}},
      {"identity lines incomplete: a PID-only lock", Kind::kFile, " " + own_pid_ + "\nhost elsewhere\nboot x\n", 5000,
       false, LockOutcome::kInUse, {in_use_own}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, the log comparison below would also see the lines of earlier rows.
    std::filesystem::remove(sandbox_.Path(Sandbox::kLogFile));
    // Takes remove_all because a previous row may have left a folder, a FIFO or a file at this
    // path.
    std::filesystem::remove_all(lock_path_);
    // Declared outside the switch so that the flock or the open FIFO lasts through the LockMailbox
    // call; it is closed when the row ends.
    UniqueFd holder;
    switch (c.kind) {
      case Kind::kNone:
        break;
      case Kind::kFile:
        sandbox_.Write("mail/alice/lockfile", c.content);
        // Must follow the write, which sets the modification time to now. The rows use 899 and 901
        // seconds to stand on either side of the stale age.
        if (c.age_seconds > 0) AgeFile(lock_path_, c.age_seconds);
        if (c.flock_held) {
          // A flock belongs to the open file description, so this separate open conflicts with the
          // one LockMailbox makes even though both are in the same process.
          holder = UniqueFd(::open(lock_path_.c_str(), O_RDONLY | O_CLOEXEC));
          ASSERT_EQ(::flock(holder.Get(), LOCK_EX), 0);
        }
        break;
      case Kind::kFifo:
        ASSERT_EQ(::mkfifo(lock_path_.c_str(), 0600), 0);
        // On Linux, opening a FIFO for reading and writing does not wait for a peer. It also keeps
        // a writer present, so a blocking read of the lock would hang instead of meeting end of
        // file.
        holder = UniqueFd(::open(lock_path_.c_str(), O_RDWR | O_CLOEXEC));
        break;
      case Kind::kFolder:
        std::filesystem::create_directory(lock_path_);
        break;
    }

    EXPECT_EQ(LockMailbox(settings_, self_), c.outcome);
    EXPECT_EQ(sandbox_.LogMessages(), c.log);
    if (c.kind == Kind::kFile || c.kind == Kind::kNone) {
      const std::optional<std::string> after = sandbox_.Read("mail/alice/lockfile");
      // A taken mailbox must hold this session's lock in full; after a refusal the planted bytes
      // must be unchanged, since they belong to someone else.
      EXPECT_EQ(after, c.outcome == LockOutcome::kTaken ? std::optional<std::string>(own_lock)
                                                        : std::optional<std::string>(c.content));
    }
    EXPECT_EQ(LeftOvers(sandbox_.Path("mail/alice")), std::vector<std::string>{});
  }
}

TEST_F(MailboxLockTest, NeverFollowsALinkNamedLockfile) {
  // Two lines of known content, so that truncating or overwriting through the link would show in
  // the comparison below.
  sandbox_.Write("etc/precious", "12345\nsecond line\n");
  std::filesystem::create_symlink(sandbox_.Path("etc/precious"), lock_path_);

  EXPECT_EQ(LockMailbox(settings_, self_), LockOutcome::kWriteFailed);
  EXPECT_EQ(sandbox_.LogMessages(),
            std::vector<std::string>{"ERROR: Couldn't write a LOCK (" + lock_path_ + ")! Connection closed."});
  EXPECT_EQ(sandbox_.Read("etc/precious"), "12345\nsecond line\n");
  // The link itself has to stay as well: it is neither replaced by a lock nor removed as if it
  // were a stale one.
  EXPECT_TRUE(std::filesystem::is_symlink(lock_path_));

  // A dangling link is not created through either.
  std::filesystem::remove(lock_path_);
  // The target does not exist, so an open that creates files and follows links would make it; its
  // absence afterwards proves that this did not happen.
  std::filesystem::create_symlink(sandbox_.Path("etc/created-through-link"), lock_path_);
  EXPECT_EQ(LockMailbox(settings_, self_), LockOutcome::kWriteFailed);
  EXPECT_FALSE(sandbox_.Exists("etc/created-through-link"));
  EXPECT_EQ(LeftOvers(sandbox_.Path("mail/alice")), std::vector<std::string>{});
}

TEST_F(MailboxLockTest, MissingMailboxFolderCannotBeLocked) {
  // The fixture makes a mailbox for alice only, so this folder does not exist and no lock can be
  // created in it.
  settings_.mail_dir = sandbox_.Path("mail/nobody").string() + "/";
  EXPECT_EQ(LockMailbox(settings_, self_), LockOutcome::kWriteFailed);
  EXPECT_EQ(sandbox_.LogMessages(), std::vector<std::string>{"ERROR: Couldn't write a LOCK (" + settings_.mail_dir +
                                                             "lockfile)! Connection closed."});
}

// A lock that cannot be written whole (here a file size limit cuts the write
// short, as a full disk would) never appears, not even for a moment: the
// private file is cut short and removed, the lock file is never made.
TEST_F(MailboxLockTest, ShortWriteLeavesNoLockBehind) {
  settings_.log_level = 0;  // the log could not be written under the limit either
  // The limit is set in a child because it would otherwise also apply to the test process, whose
  // hard limit could not be raised again without privilege.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Three bytes fit and the rest fails: of a lock starting with \" 812\", only \" 81\" would
    // reach the disk. SIGXFSZ is ignored above because its default action kills the process,
    // whereas now the write returns an error that LockMailbox has to handle.
    const rlimit limit{3, 3};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(LockMailbox(settings_, self_) == LockOutcome::kWriteFailed ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Expectations that fail in a child are not seen by the parent, so the outcome travels in the
  // exit code: 0 for kWriteFailed, 1 for anything else.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_FALSE(sandbox_.Exists("mail/alice/lockfile"));
  EXPECT_EQ(LeftOvers(sandbox_.Path("mail/alice")), std::vector<std::string>{});
}

// Unlocking reports whether it removed this session's own lock, so a second call without a new
// lock returns false.
TEST_F(MailboxLockTest, UnlockRemovesOnlyItsOwnFile) {
  ASSERT_EQ(LockMailbox(settings_, self_), LockOutcome::kTaken);
  EXPECT_TRUE(UnlockMailbox(settings_.mail_dir));
  EXPECT_FALSE(sandbox_.Exists("mail/alice/lockfile"));
  EXPECT_FALSE(UnlockMailbox(settings_.mail_dir));

  // Replaced by someone else's lock meanwhile: that one stays.
  ASSERT_EQ(LockMailbox(settings_, self_), LockOutcome::kTaken);
  // Removing first makes the path name a different file. The session's descriptor still refers to
  // the old one, which is how a lock can be gone from the folder and yet be held.
  std::filesystem::remove(lock_path_);
  sandbox_.Write("mail/alice/lockfile", " 1\n");
  EXPECT_FALSE(UnlockMailbox(settings_.mail_dir));
  EXPECT_EQ(sandbox_.Read("mail/alice/lockfile"), " 1\n");
}

// The held lock carries the exclusive flock until it is released, and the
// refresh sets its time only when it is due.
TEST_F(MailboxLockTest, HeldLockKeepsItsFlockAndRefreshesItsTime) {
  ASSERT_EQ(LockMailbox(settings_, self_), LockOutcome::kTaken);
  const auto flock_free = [&] {
    // Opens the file anew so that its flock request competes with the held one. LOCK_SH is refused
    // only by an exclusive lock, LOCK_NB returns at once instead of waiting, and the probe's own
    // lock goes when the descriptor closes on return.
    const UniqueFd probe(::open(lock_path_.c_str(), O_RDONLY | O_CLOEXEC));
    return ::flock(probe.Get(), LOCK_SH | LOCK_NB) == 0;
  };
  EXPECT_FALSE(flock_free());
  // Uses EXPECT because ASSERT can only appear in a function that returns void, and this lambda
  // returns the age.
  const auto age = [&] {
    struct stat status {};
    EXPECT_EQ(::stat(lock_path_.c_str(), &status), 0);
    return std::time(nullptr) - status.st_mtime;
  };
  AgeFile(lock_path_, 3600);
  RefreshLockIfDue();  // just taken: not due for a minute
  // A refresh would have brought the age down to about 0, so an age of still about an hour proves
  // that the time was not touched.
  EXPECT_GE(age(), 3599);
  // Leaves what a killed session leaves: the flock goes with the descriptor while the file
  // remains. That is why a free flock can mark a lock of this kernel as stale.
  CloseLockDescriptor();
  EXPECT_TRUE(flock_free());
  EXPECT_TRUE(sandbox_.Exists("mail/alice/lockfile"));
}

// The update at QUIT sends no command for as long as it runs, so it renews
// the held lock itself once a renewal is due (after one second with
// LOCKSTALEAGE=3).
TEST_F(MailboxLockTest, TheUpdateAtQuitRenewsTheHeldLock) {
  settings_.lock_stale_age = 3;
  ASSERT_EQ(LockMailbox(settings_, self_), LockOutcome::kTaken);
  sandbox_.Write("mail/alice/new/marked", "body\n");
  MessageTable messages;
  // The size of 5 matches the bytes of \"body\\n\" written above, and as the only entry it is
  // message number 1, the one marked for deletion next.
  ASSERT_TRUE(messages.Add("marked", 5));
  messages.Mark(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Ageing comes after the sleep and makes a renewal visible. Without it the lock would be only
  // about a second old, and the check for at most 1 second could pass with no renewal at all.
  AgeFile(lock_path_, 3600);
  const MailboxFolder mailbox = MailboxFolder::Open(settings_.mail_dir);
  EXPECT_EQ(UpdateMailbox(messages, mailbox, settings_), 1);
  struct stat status {};
  ASSERT_EQ(::stat(lock_path_.c_str(), &status), 0);
  EXPECT_LE(std::time(nullptr) - status.st_mtime, 1) << "the update did not renew the lock";
  EXPECT_FALSE(sandbox_.Exists("mail/alice/new/marked"));
}

// Without the folder guard (the folder is not readable for the server's
// user, mode 0733), logins that look at the lock at the same moment still
// let exactly one in, whether the mailbox is free or holds a stale lock.
TEST_F(MailboxLockTest, ExactlyOneWinsWithoutTheFolderGuard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the logins as another user";
  constexpr uid_t kNobody = 65534;
  constexpr int kLogins = 24;
  constexpr int kRounds = 20;
  settings_.log_level = 0;
  const std::filesystem::path folder = sandbox_.Path("mail/alice");
  // Search permission without read lets the unprivileged logins pass through the parent folders to
  // the mailbox.
  ASSERT_EQ(::chmod(sandbox_.Root().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(sandbox_.Path("mail").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0733), 0);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Even rounds start with a free mailbox and odd rounds with a stale lock, so 20 rounds race
    // over each case ten times.
    if (round % 2 == 1) {
      sandbox_.Write("mail/alice/lockfile", LockOf(DeadPid(), self_));
      // The stale lock belongs to the user the logins run as; a stale lock owned by root is
      // covered by the next test.
      ASSERT_EQ(::chown(lock_path_.c_str(), kNobody, kNobody), 0);
    }
    // Every login starts when `start` closes; the winner holds the lock
    // until `done` closes, after every other login has answered.
    int start[2];
    // Keeps the winner alive while the others try. If it exited at once, the kernel would drop its
    // flock and a later login could rightly take the lock as stale, giving two winners.
    int done[2];
    int results[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kLogins; ++i) {
      const pid_t child = ::fork();
      // The child has to close its own copies of the write ends of start and done. A pipe reports
      // end of file only when the last write end is closed, so one forgotten copy would leave the
      // logins waiting forever.
      if (child == 0) {
        ::close(start[1]);
        ::close(done[1]);
        ::close(results[0]);
        // The group goes first, because after setuid the process no longer has the privilege to
        // change it. The distinct exit codes 2, 3 and 4 tell which step failed.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        char byte;
        // Nothing is ever written to this pipe: the read returns 0 when the parent closes the last
        // write end, which releases all waiting logins together.
        if (::read(start[0], &byte, 1) != 0) ::_exit(3);
        // The outcome is sent as one character counted up from '0', so the 24 answers form a
        // string that can be counted and printed on failure.
        byte = static_cast<char>('0' + static_cast<int>(LockMailbox(settings_, self_)));
        if (::write(results[1], &byte, 1) != 1) ::_exit(4);
        (void)!::read(done[0], &byte, 1);
        ::_exit(0);
      }
      children.push_back(child);
    }
    // Closing start[1] is the starting signal. The parent's copy of results[1] must go too, or the
    // loop below would never see end of file if a child died without answering.
    for (const int fd : {start[0], done[0], results[1], start[1]}) ::close(fd);
    std::string outcomes;
    char outcome;
    while (outcomes.size() < kLogins && ::read(results[0], &outcome, 1) == 1) outcomes += outcome;
    ::close(done[1]);
    ::close(results[0]);
    // Waiting comes after done is closed; the other way round, the parent would wait for children
    // that are themselves waiting for done.
    for (const pid_t child : children) {
      int status = -1;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), '0' + static_cast<int>(LockOutcome::kTaken)), 1)
        << outcomes;
    // The other 23 must all be told that the mailbox is in use; a write failure or an unreadable
    // lock among them would mean that the race shows through.
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), '0' + static_cast<int>(LockOutcome::kInUse)),
              kLogins - 1)
        << outcomes;
    EXPECT_EQ(LeftOvers(folder), std::vector<std::string>{});
    // The winner exits without unlocking, so its lock file is still here and would turn the next
    // free round into a stale one.
    std::filesystem::remove(lock_path_);
  }
}

// A login as an unprivileged user (nobody) on a mailbox folder it owns, in
// what earlier sessions left: a stale lock of root's (which
// fs.protected_hardlinks=1 forbids to link), a claim of a session killed
// within its take-over, and private files of logins killed before their
// lock was in place. The stale lock is taken over at once, the left-over
// claim does not stand in the way, and the private files of dead PIDs of
// this host and boot go; those of a live PID, another host or another boot
// stay.
TEST_F(MailboxLockTest, TakesOverAnyOwnersStaleLockAndClearsWhatKilledLoginsLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the login as another user";
  constexpr uid_t kNobody = 65534;
  settings_.log_level = 0;
  const std::filesystem::path folder = sandbox_.Path("mail/alice");
  ASSERT_EQ(::chmod(sandbox_.Root().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(sandbox_.Path("mail").c_str(), 0711), 0);
  // Removing or replacing a name needs write permission on the folder, not ownership of the file,
  // so nobody can clear a lock that root owns.
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  const HostIdentity other_boot{self_.host_name, "00000000-0000-0000-0000-000000000000", self_.pid_namespace};
  const HostIdentity elsewhere{"elsewhere.example", self_.boot_id, self_.pid_namespace};
  const std::string live = PrivateLockName(self_, 1);  // PID 1 always runs
  // The name is built from this host's identity, and only the content planted below carries the
  // other boot. The file has to be kept on the strength of what it contains.
  const std::string other_boots = PrivateLockName(self_, DeadPid());
  const std::string other_hosts = PrivateLockName(elsewhere, DeadPid());
  const struct {
    const char* label;
    bool claim_left;     // a dead session's claim on the stale lock
    bool private_files;  // private files of dead, live and foreign logins
  } cases[] = {
      {"a stale lock of root's", false, false},
      {"and a claim left by a session killed within its take-over", true, false},
      {"and private files of killed logins", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts each row from an empty mailbox folder, including the private files that the previous
    // row rightly kept.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename() != "new" && entry.path().filename() != "cur") std::filesystem::remove(entry);
    }
    sandbox_.Write("mail/alice/lockfile", LockOf(DeadPid(), self_));
    ASSERT_EQ(::chmod(lock_path_.c_str(), 0644), 0);  // root's, as the test runs
    struct stat lock {};
    // The claim's name ends in the inode number of the lock it is for: inode 1234 gives
    // .lockfile.takeover.1234. The number is therefore read after the lock is written, and the
    // lock must not be recreated before the login runs.
    ASSERT_EQ(::stat(lock_path_.c_str(), &lock), 0);
    std::vector<std::string> kept;
    const auto plant = [&](const std::string& name, const std::string& content) {
      sandbox_.Write("mail/alice/" + name, content);
      ASSERT_EQ(::chown((folder / name).c_str(), kNobody, kNobody), 0);
    };
    if (c.claim_left) plant(".lockfile.takeover." + IntToText(static_cast<std::int64_t>(lock.st_ino)),
                            LockOf(DeadPid(), self_));
    if (c.private_files) {
      // The content says PID 0, so the dead PID can be learned from the file's name but not from
      // its text.
      plant(PrivateLockName(self_, DeadPid()), LockOf(0, self_));
      plant(PrivateLockName(self_, DeadPid()), "");  // killed before it wrote
      plant(live, LockOf(1, self_));
      plant(other_boots, LockOf(0, other_boot));
      plant(other_hosts, LockOf(0, elsewhere));
      kept = {live, other_boots, other_hosts};
    }

    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(result[0]);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      const char byte = static_cast<char>('0' + static_cast<int>(LockMailbox(settings_, self_)));
      ::_exit(::write(result[1], &byte, 1) == 1 ? 0 : 3);
    }
    ::close(result[1]);
    // Stays '?' if the child dies before it answers, which then fails the outcome check below
    // instead of reading an unset value.
    char outcome = '?';
    EXPECT_EQ(::read(result[0], &outcome, 1), 1);
    ::close(result[0]);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(outcome, '0' + static_cast<int>(LockOutcome::kTaken));
    // The child exits without unlocking, so its lock is still in place and must carry the child's
    // PID in place of the dead one.
    EXPECT_EQ(sandbox_.Read("mail/alice/lockfile"), LockOf(child, self_));
    std::vector<std::string> left = LeftOvers(folder);
    std::sort(left.begin(), left.end());
    std::sort(kept.begin(), kept.end());
    // In the first two rows kept is empty, so the claim must be gone too; in the third exactly the
    // three foreign or live files remain.
    EXPECT_EQ(left, kept);
  }
}

TEST(LockFileContent, RoundTripsAndKnowsThePidOnlyKind) {
  const HostIdentity owner{"mx1.example", "98733851-8f03-4fb4-8087-21cb070ddae1", "4026531836"};
  EXPECT_EQ(FormatLockFile(812, owner),
            " 812\nhost mx1.example\nboot 98733851-8f03-4fb4-8087-21cb070ddae1\npidns 4026531836\n");
  // An identity with a part missing is not written at all, since a partial one could not be
  // compared later; the result is the PID-only kind.
  EXPECT_EQ(FormatLockFile(812, HostIdentity{"mx1", "", "1"}), " 812\n");
  const LockFileContent read = ParseLockFile(FormatLockFile(812, owner));
  EXPECT_EQ(read.lock_text, "812");
  EXPECT_EQ(read.owner, owner);

  const struct {
    const char* label;
    std::string bytes;
    std::string lock_text;
    // True only if host, boot and pidns follow the first line in that order, each with a value.
    // Otherwise the owner is dropped as a whole while the PID text is still used.
    bool has_owner;
  } cases[] = {
      {"PID only", " 812\n", "812", false},
      {"CR LF line ends", " 812\r\nhost a\r\nboot b\r\npidns c\r\n", "812", true},
      {"no LF at the end", " 812\nhost a\nboot b\npidns c", "812", true},
      {"a key without a value", " 812\nhost \nboot b\npidns c\n", "812", false},
      {"keys out of order", " 812\nboot b\nhost a\npidns c\n", "812", false},
      {"an empty first line keeps its owner lines", "\nhost a\nboot b\npidns c\n", "", true},
      {"a first line longer than is looked at", std::string(300, '7') + "\nhost a\nboot b\npidns c\n",
       std::string(kMaxLockTextLength, '7'), true},
      {"owner lines beyond the bytes read", std::string(kMaxLockFileSize, ' ') + "\nhost a\nboot b\npidns c\n", "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const LockFileContent content = ParseLockFile(c.bytes);
    EXPECT_EQ(content.lock_text, c.lock_text);
    // Only the presence of an owner is compared here; its values are covered by the round trip
    // above.
    EXPECT_EQ(content.owner.has_value(), c.has_owner);
  }
}

// The rules where flock gives no answer (a file system without locks): the
// PID in this namespace, the age elsewhere.
TEST(LockIsStale, FallsBackToPidOrAgeWithoutAFlockAnswer) {
  const HostIdentity self{"a", "boot-1", "100"};
  // Stands in for the real process probe, so that the result does not depend on what runs on the
  // machine: 42 counts as alive and 4242 as dead.
  const auto alive_below_1000 = [](std::int32_t pid) { return pid > 0 && pid < 1000; };
  const struct {
    const char* label;
    std::string pid_text;
    HostIdentity owner;
    // Compared with a stale age of 900 seconds. The limit itself still counts as fresh, so 900
    // keeps the lock and 901 makes it stale.
    std::int64_t age;
    bool stale;
  } cases[] = {
      {"this namespace, live PID", "42", self, 5000, false},
      {"this namespace, dead PID", "4242", self, 0, true},
      {"another namespace of this kernel, fresh", "4242", {"a", "boot-1", "200"}, 899, false},
      {"another namespace of this kernel, old", "42", {"a", "boot-1", "200"}, 901, true},
      {"this host, another boot", "42", {"a", "boot-0", "100"}, 0, true},
      {"another host, fresh, dead PID", "4242", {"b", "boot-9", "100"}, 900, false},
      {"another host, old", "42", {"b", "boot-9", "100"}, 901, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const LockSighting sighting{{c.pid_text, c.owner}, HolderProbe::kUnknown, c.age};
    EXPECT_EQ(LockIsStale(sighting, self, 900, alive_below_1000), c.stale);
  }
  // Not knowing itself, a session goes by age alone.
  const LockSighting same{{"4242", self}, HolderProbe::kFree, 10};
  EXPECT_FALSE(LockIsStale(same, HostIdentity{}, 900, alive_below_1000));
}

TEST(ProcessAlive, SeesAProcessThatProcHides) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a /proc that hides other accounts' processes needs root";
  // In a mount namespace of its own with /proc mounted hidepid=invisible,
  // an account other than root sees no /proc/PID of root's processes.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters. The private mount namespace and MS_PRIVATE keep the new /proc from
    // spreading to the rest of the system, and the mounts need root, so the user is changed last,
    // with the group before it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", 0, "hidepid=invisible") != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0) {
      ::_exit(2);
    }
    struct stat status {};
    // Confirms the precondition first: if /proc still showed the parent, a positive answer from
    // ProcessAlive would prove nothing about hidden processes.
    const bool hidden = ::stat(("/proc/" + std::to_string(parent)).c_str(), &status) != 0;
    ::_exit(hidden ? (ProcessAlive(parent) ? 0 : 1) : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no such /proc here, 3: /proc did not hide the process, 1: not seen";
}

TEST(ProcessAlive, KnowsRunningProcessesOnly) {
  EXPECT_TRUE(ProcessAlive(static_cast<std::int32_t>(::getpid())));
  EXPECT_FALSE(ProcessAlive(DeadPid()));
  // Zero and negative numbers address process groups in kill(), so such a value must not count as
  // a live PID; the smallest value also has no positive counterpart in 32 bits.
  for (const std::int32_t never : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
    EXPECT_FALSE(ProcessAlive(never)) << never;
  }
}

}  // namespace
}  // namespace orvendal
