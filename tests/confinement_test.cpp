/*
 * Checks how a session is confined, first through functions that turn paths, Landlock ABI numbers
 * and reports into values, then through probes run inside a child that is really confined. A probe
 * returns 0 when its operation worked and an errno value otherwise, and RunConfined hands that
 * number back. The last test's table says for each probe whether it may work before the greeting
 * and after the login. Each run gets its own sandbox, because probes move, remove and create
 * files. They name the sandbox's files by relative path, so they count on running in its root
 * folder.
 */
#include "confinement/confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "auth/credential_check.h"
#include "common/text_conversions.h"
#include "common/unique_fd.h"
#include "config/event_log.h"
#include "confinement/confinement_paths.h"
#include "confinement/landlock_rules.h"
#include "confinement/syscall_filter.h"
#include "mailbox/mailbox_folder.h"
#include "mailbox/mailbox_lock.h"
#include "mailbox/message_table.h"
#include "session/quit_update.h"
#include "support/confined_child.h"
#include "support/sandbox.h"

namespace orvendal {
namespace {

using testing::ConfinementStep;
using testing::RunConfined;
using testing::Sandbox;
using testing::SandboxSettings;

// The root ends at the last slash before the first placeholder: /srv/mail/box-$User/inbox/ loses
// the whole box-$User component and gives /srv/mail/. With no slash before the placeholder the
// root is the current folder, and a path without a placeholder is its own root.
TEST(MailDirRoot, IsTheFolderAboveTheFirstUserPlaceholder) {
  const struct {
    const char* mail_dir;
    const char* root;
  } cases[] = {
      {"/var/mail/$USER/", "/var/mail/"},
      {"/home/$USER/Maildir/", "/home/"},
      {"mail/$user/", "mail/"},
      {"/srv/mail/box-$User/inbox/", "/srv/mail/"},
      {"/srv/$USER/$USER/", "/srv/"},
      {"/$USER/", "/"},
      {"$USER/", "."},
      {"box-$USER/", "."},
      {"/srv/shared/", "/srv/shared/"},
  };
  for (const auto& c : cases) EXPECT_EQ(MailDirRoot(c.mail_dir), c.root) << c.mail_dir;
}

TEST(LogFileFolder, IsTheFolderANewLogIsCreatedIn) {
  const struct {
    const char* log_file;
    const char* folder;
  } cases[] = {
      {"/var/log/orvendal.log", "/var/log/"},
      {"log/orvendal.log", "log/"},
      {"orvendal.log", "."},
      {"/orvendal.log", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogFileFolder(c.log_file), c.folder) << c.log_file;
}

// The rights each ABI adds, as the kernel documents them.
TEST(LandlockHandledRights, GrowRightByRightWithTheAbi) {
  // The three masks are file-system, network and scope rights. One bit joins the first at ABI 2
  // (0x1FFF to 0x3FFF), at 3 and at 5; two network bits come with 4 and two scopes with 6. ABI 12
  // must give the masks of 7, since a newer kernel may be asked only for rights the code knows.
  const struct {
    int abi;
    LandlockHandled handled;
  } cases[] = {
      {0, {0, 0, 0}},      {1, {0x1FFF, 0, 0}}, {2, {0x3FFF, 0, 0}}, {3, {0x7FFF, 0, 0}},
      {4, {0x7FFF, 3, 0}}, {5, {0xFFFF, 3, 0}}, {6, {0xFFFF, 3, 3}}, {7, {0xFFFF, 3, 3}},
      {12, {0xFFFF, 3, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(HandledRightsForAbi(c.abi), c.handled) << "ABI " << c.abi;
}

// ABI 6 and 7 list no gaps because their masks are equal, while ABI 2 names all that ABIs 3 to 6
// add. An ABI above 0 with Landlock off reads as left out. With ABI 0 the trailing errno picks the
// wording, and a row that omits it reads like ENOSYS.
TEST(DescribeConfinement, NamesWhatWasLeftOut) {
  const struct {
    ConfinementReport report;
    const char* line;
  } cases[] = {
      {{7, true, true}, "Confinement: Landlock ABI 7; system-call filter on."},
      {{6, true, true}, "Confinement: Landlock ABI 6; system-call filter on."},
      {{4, true, true}, "Confinement: Landlock ABI 4 without device ioctl, signal and abstract socket scoping; "
                        "system-call filter on."},
      {{2, true, true}, "Confinement: Landlock ABI 2 without truncation, TCP bind and connect, device ioctl, "
                        "signal and abstract socket scoping; system-call filter on."},
      {{1, false, true}, "Confinement: Landlock left out (ABI 1); system-call filter on."},
      {{0, false, true}, "Confinement: no Landlock in this kernel; system-call filter on."},
      {{0, false, true, ENOSYS}, "Confinement: no Landlock in this kernel; system-call filter on."},
      {{0, false, true, EOPNOTSUPP}, "Confinement: Landlock not enabled at boot; system-call filter on."},
      {{0, false, true, EPERM}, "Confinement: Landlock refused (Operation not permitted); system-call filter on."},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeConfinement(c.report), c.line);
}

// Landlock ABI 1 refuses to move a file to another folder, which would break QUIT when mails are
// kept, since that moves them from new/ to cur/. Removing mails needs no such move, so there ABI 1
// is enough.
TEST(LandlockUsable, NeedsAbiTwoToMoveMessagesIntoCur) {
  Settings keep;
  keep.keep_mails = true;
  const Settings remove;
  EXPECT_FALSE(LandlockUsable(0, remove));
  EXPECT_TRUE(LandlockUsable(1, remove));
  EXPECT_FALSE(LandlockUsable(1, keep));
  EXPECT_TRUE(LandlockUsable(2, keep));
}

// What a probe run in a confined child reports: 0 when it worked.
int Outcome(bool worked) { return worked ? 0 : (errno != 0 ? errno : EIO); }

int ReadFile(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  char byte;
  return Outcome(fd && ::read(fd.Get(), &byte, 1) >= 0);
}

int CreateFile(const char* path) { return Outcome(UniqueFd(::open(path, O_WRONLY | O_CREAT | O_EXCL, 0600)).Valid()); }

Settings AliceSettings(bool keep_mails) {
  Settings settings = SandboxSettings();
  settings.mail_dir = ExpandMailDir(settings.mail_dir, "alice");
  settings.keep_mails = keep_mails;
  return settings;
}

// Read before any confinement, as the session does.
const HostIdentity& ThisHost() {
  static const HostIdentity host = ReadHostIdentity();
  return host;
}
// Forces the read during static initialisation, so the confined child finds the static already
// filled; a first call inside the child would have to read the host's identity under the
// confinement.
const bool kHostReadAtStart = ThisHost().Known();

// Lock, scan, DELE 1, QUIT with KEEPMAILS (new/ -> cur/), unlock.
int SessionOnMailbox() {
  const Settings settings = AliceSettings(true);
  // Each early return has its own errno value, so the number the test prints tells which step
  // failed: ENODATA the host identity, EACCES the lock, ENOENT the scan, EXDEV the update.
  if (!kHostReadAtStart) return ENODATA;
  if (LockMailbox(settings, ThisHost()) != LockOutcome::kTaken) return EACCES;
  const MailboxFolder mailbox = MailboxFolder::Open(settings.mail_dir);
  MessageTable messages = ScanMailbox(mailbox, settings);
  // new/ holds 1.alice and the link 2.link, so a count of 1 means the scan passed over the link.
  if (messages.Count() != 1) return ENOENT;
  messages.Mark(1);
  if (UpdateMailbox(messages, mailbox, settings) != 1) return EXDEV;
  return Outcome(UnlockMailbox(settings.mail_dir));
}

// A lock written as a private file, linked and renamed into place, its
// time refreshed, then removed.
int LockByLinkAndRename() {
  UniqueFd fd(::open("mail/alice/lockfile.private", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return Outcome(false);
  // The chain stops at the first call that fails, leaving its errno for Outcome. Cutting the file
  // to the 3 bytes it already has changes nothing in it but still needs the truncation right,
  // which Landlock handles from ABI 3 on.
  const bool worked = ::write(fd.Get(), " 1\n", 3) == 3 && ::ftruncate(fd.Get(), 3) == 0 &&
                      ::link("mail/alice/lockfile.private", "mail/alice/lockfile") == 0 &&
                      ::rename("mail/alice/lockfile.private", "mail/alice/lockfile.next") == 0 &&
                      ::rename("mail/alice/lockfile.next", "mail/alice/lockfile") == 0 &&
                      ::futimens(fd.Get(), nullptr) == 0 && ::utimensat(AT_FDCWD, "mail/alice/lockfile", nullptr, 0) == 0 &&
                      ::unlink("mail/alice/lockfile") == 0;
  return Outcome(worked);
}

// The log created anew, locked, appended to, cut back after a short write.
int WriteLogLikeTheWriter() {
  UniqueFd fd(::open(std::string(Sandbox::kLogFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  if (!fd) return Outcome(false);
  struct stat before {};
  const bool worked = ::flock(fd.Get(), LOCK_EX) == 0 && ::fstat(fd.Get(), &before) == 0 &&
                      ::write(fd.Get(), "half", 4) == 4 && ::ftruncate(fd.Get(), before.st_size) == 0;
  if (!worked) return Outcome(false);
  WriteLog(SandboxSettings(), "still logging");
  struct stat after {};
  return Outcome(::fstat(fd.Get(), &after) == 0 && after.st_size > before.st_size);
}

// alice's and bob's mailboxes with a message each, and a link in alice's
// new/ to the user table.
struct TwoMailboxes {
  TwoMailboxes() {
    for (const char* user : {"alice", "bob"}) sandbox_.MakeMailbox(user);
    sandbox_.WriteUsers("alice secret\nbob hidden\n");
    sandbox_.WriteConfig(Sandbox::kDefaultConfig);
    sandbox_.Write("mail/alice/new/1.alice", "Subject: a\n\nfor alice\n");
    sandbox_.Write("mail/bob/new/1.bob", "Subject: b\n\nfor bob\n");
    std::filesystem::create_symlink("../../../etc/orvendal.auth", sandbox_.Path("mail/alice/new/2.link"));
    sandbox_.Write("etc/passwd", "alice:x:4242:4242:::\n");
    sandbox_.Write("etc/group", "mailers:x:4250:alice\n");
    sandbox_.Write("etc/shadow", "alice:!:::::::\n");
  }

  Sandbox sandbox_;
};

TEST(ConfinedChild, ReachesOnlyWhatASessionNeeds) {
  const int abi = LandlockAbi();
  if (abi < 2) GTEST_SKIP() << "the kernel offers Landlock ABI " << abi << "; these checks need 2 or more";
  const pid_t dead = testing::DeadPid();
  const bool filtered = SyscallFilterBuiltIn();

  // A loopback listener that must never see a connection from the child.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 in the zeroed address lets the kernel choose a free port; getsockname then writes it
  // back into address, which the connect probe holds by reference.
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.Get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  const struct {
    const char* label;
    std::function<int()> probe;
    // Before the greeting no user is known yet, so bob's mailbox may be reached as well as
    // alice's; after the login only alice's is left.
    bool before_greeting;  // may it work?
    bool logged_in;
    // Landlock handles TCP connects from ABI 4 and signal scoping from 6. On an older kernel those
    // probes would get through, so they are skipped and not failed.
    int min_abi = 2;
  } cases[] = {
      {"read the user table", [] { return ReadFile("etc/orvendal.auth"); }, false, false},
      {"read the account files",
       [] {
         const int passwd = ReadFile("etc/passwd");
         return passwd != 0 ? passwd : ReadFile("etc/group");
       },
       true, true},
      {"read a file beside the account files", [] { return ReadFile("etc/shadow"); }, false, false},
      {"write the account files", [] { return Outcome(UniqueFd(::open("etc/group", O_WRONLY)).Valid()); }, false,
       false},
      {"read another user's message", [] { return ReadFile("mail/bob/new/1.bob"); }, true, false},
      {"read a message link that leads to the user table", [] { return ReadFile("mail/alice/new/2.link"); },
       false, false},
      {"write the configuration", [] { return Outcome(UniqueFd(::open("etc/orvendal.conf", O_WRONLY)).Valid()); },
       false, false},
      {"create a file beside the mailboxes", [] { return CreateFile("planted"); }, false, false},
      {"create a file in another mailbox", [] { return CreateFile("mail/bob/cur/planted"); }, true, false},
      {"make a folder in the mailbox", [] { return Outcome(::mkdir("mail/alice/extra", 0700) == 0); }, false,
       false},
      {"run /bin/true",
       [] {
         // execve returns only when it failed; if it worked, /bin/true would end the child with
         // status 0.
         char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
         ::execve("/bin/true", argv, environ);
         return Outcome(false);
       },
       false, false},
      {"start a process",
       [] {
         // A refused fork gives -1, so waitpid is not called. Landlock does not limit fork, so the
         // outcome rests on the filter alone, hence !filtered in both columns.
         const pid_t child = ::fork();
         if (child == 0) ::_exit(0);
         return Outcome(child > 0 && ::waitpid(child, nullptr, 0) == child);
       },
       !filtered, !filtered},
      {"start a thread (clone3 falls back to clone)",
       [] {
         int ran = 0;
         std::thread thread([&ran] { ran = 1; });
         thread.join();
         return Outcome(ran == 1);
       },
       true, true},
      {"connect to a loopback listener",
       [&address] {
         UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
         return Outcome(fd && ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
       },
       false, false, 4},
      {"signal the parent process", [] { return Outcome(::kill(::getppid(), 0) == 0); }, false, false, 6},
      {"lock, scan, move new/ to cur/ and unlock", SessionOnMailbox, true, true},
      {"remove a message", [] { return Outcome(::unlink("mail/alice/new/1.alice") == 0); }, true, true},
      {"list the mailbox",
       [] {
         DIR* dir = ::opendir("mail/alice/new");
         int names = 0;
         while (dir != nullptr && ::readdir(dir) != nullptr) ++names;
         if (dir != nullptr) ::closedir(dir);
         // The four names are ., .., 1.alice and 2.link. A failed opendir leaves the count at 0
         // and so fails too.
         return Outcome(names == 4);
       },
       true, true},
      {"write a lock by link and rename", LockByLinkAndRename, true, true},
      {"create, lock, append to and cut back the log", WriteLogLikeTheWriter, true, true},
      {"tell a running process from an ended one by /proc/PID",
       [dead] { return Outcome(ProcessAlive(::getppid()) && ProcessAlive(::getpid()) && !ProcessAlive(dead)); },
       true, true},
  };

  for (const auto& c : cases) {
    if (abi < c.min_abi) {
      std::printf("skipped (needs Landlock ABI %d): %s\n", c.min_abi, c.label);
      continue;
    }
    for (const ConfinementStep step : {ConfinementStep::kBeforeGreeting, ConfinementStep::kLoggedIn}) {
      // Rebuilt for each step as well, since the first step's run may already have removed or
      // moved 1.alice.
      const TwoMailboxes fresh;
      const bool expected = step == ConfinementStep::kBeforeGreeting ? c.before_greeting : c.logged_in;
      const int result = RunConfined(fresh.sandbox_, step, c.probe);
      const char* when = step == ConfinementStep::kBeforeGreeting ? "before the greeting" : "after the login";
      // A negative result is not 0 either and would pass for a refusal in the next check, so the
      // test stops here.
      ASSERT_GE(result, 0) << c.label << " " << when << ": the child did not end by itself";
      EXPECT_EQ(result == 0, expected) << c.label << " " << when << " (errno " << result << ")";
      EXPECT_FALSE(fresh.sandbox_.Exists("planted")) << c.label << " " << when;
    }
  }
  // A connection made by a child would still wait in the accept queue, so a poll without a timeout
  // finds it even after the child has ended.
  pollfd pending{listener.Get(), POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the listener was reached";
}

}  // namespace
}  // namespace orvendal
