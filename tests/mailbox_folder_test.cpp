#include "mailbox/mailbox_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mailbox/message_table.h"
#include "support/sandbox.h"

namespace orvendal {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

constexpr std::string_view kUserTable = "alice secret\nbob hunter2\n";

std::string AccessName(MessageAccess access) {
  switch (access) {
    case MessageAccess::kReadable:
      return "readable";
    case MessageAccess::kMissing:
      return "missing";
    case MessageAccess::kNotAFile:
      return "not a file";
    case MessageAccess::kRefused:
      return "refused";
  }
  // Reached only by a value that no case names. The "?" matches no expected text, so the
  // comparison fails.
  return "?";
}

// What OpenMessage gives: the access and, for a readable file, its content.
std::string Opened(const MailboxFolder& mailbox, const std::string& name) {
  const MessageFile file = mailbox.OpenMessage(name.c_str());
  std::string result = AccessName(file.access);
  if (file.access != MessageAccess::kReadable) return result;
  char buffer[256];
  // One read is enough for the short contents used here. A failed read counts as empty content,
  // which none of the tests expects of a readable file.
  const ssize_t got = ::read(file.fd.Get(), buffer, sizeof buffer);
  return result + " " + std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
}

// Runs work in a forked child (for what cannot be undone: a new mount
// namespace, a system-call filter, other credentials) and returns the text
// it produced, or a note of how the child failed.
std::string InChild(const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The child works on a copy of the test's memory. Only the returned text and changes to files
    // reach the parent, so work has to report its results as text.
    const std::string result = work();
    // The text must go out in one write; a short or failed write makes the exit status 1, and the
    // parent then reports a failed child.
    const bool written = ::write(pipe_fds[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
    ::_exit(written ? 0 : 1);  // no atexit handlers: they belong to the parent
  }
  ::close(pipe_fds[1]);
  // The parent's own write end is closed by now; while it was open, the loop below would never see
  // the end of the pipe. Reading comes before waitpid, because a child with more text than the
  // pipe holds could not exit until someone reads it.
  std::string result;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    result.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // A child ended by a signal fails WIFEXITED and is reported like one with a bad exit status. The
  // added prefix keeps partial text from matching an expected result.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed: " + result;
  }
  return result;
}

// For a child: makes openat2 fail with ENOSYS from now on, as on a kernel
// without it; false when the filter could not be installed.
bool DenyOpenat2() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{.len = std::size(filter), .filter = filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

class MailboxFolderTest : public ::testing::Test {
 protected:
  MailboxFolderTest() {
    sandbox_.MakeMailbox("alice");
    sandbox_.MakeMailbox("bob");
    sandbox_.WriteUsers(kUserTable);
    sandbox_.Write("mail/alice/new/m1", "alice's message");
    sandbox_.Write("mail/alice/cur/kept", "kept in cur");
    // Bob's m1 has the same name as alice's but other content, so the text alone tells whose
    // mailbox was read.
    sandbox_.Write("mail/bob/new/m1", "bob's message");
    settings_.log_file = sandbox_.Path(Sandbox::kLogFile).string();
    settings_.mail_dir = MailDir("alice");
  }

  // The slash at the end matters: NulSizeLine puts "new/" directly after mail_dir.
  [[nodiscard]] std::string MailDir(std::string_view user) const {
    return sandbox_.Path("mail/" + std::string(user)).string() + "/";
  }
  [[nodiscard]] std::string Absolute(std::string_view relative) const { return sandbox_.Path(relative).string(); }
  void Link(const std::string& target, std::string_view relative) const {
    fs::create_symlink(target, sandbox_.Path(relative));
  }

  // Message numbers start at 1 and run up to Count(). Sorting frees the tests from the order in
  // which the scan meets the files.
  [[nodiscard]] static std::vector<std::string> SortedNames(const MessageTable& table) {
    std::vector<std::string> names;
    for (std::int64_t n = 1; n <= table.Count(); ++n) names.emplace_back(table.FileName(n));
    std::sort(names.begin(), names.end());
    return names;
  }
  [[nodiscard]] std::vector<std::string> SortedLog() const {
    std::vector<std::string> log = sandbox_.LogMessages();
    std::sort(log.begin(), log.end());
    return log;
  }
  [[nodiscard]] std::string NulSizeLine(std::string_view name) const {
    return "ERROR: Message " + settings_.mail_dir + "new/" + std::string(name) +
           " has a nul size! This message will be ignored.";
  }

  Sandbox sandbox_;
  Settings settings_;
};

TEST(ModeReader, OnlyTheClassThatAppliesCounts) {
  const ModeReader reader{.uid = 100, .groups = {200, 201}};
  struct Case {
    mode_t mode;
    uid_t file_uid;
    gid_t file_gid;
    bool may_read;
  };
  const Case cases[] = {
      {0400, 100, 999, true},   // owner
      {0044, 100, 200, false},  // the owner class applies, even where group and other may read
      {0040, 300, 201, true},   // a supplementary group
      {0404, 300, 200, false},  // the group class applies
      {0004, 300, 999, true},   // other
      {0440, 300, 999, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reader.MayRead(c.mode, c.file_uid, c.file_gid), c.may_read)
        << std::oct << c.mode << std::dec << " " << c.file_uid << ":" << c.file_gid;
  }
}

// The mailbox's owner reads by the groups its account is in, whatever the
// folder's group; where they cannot be known, only files that group and
// other alike may read count as readable.
TEST(MailboxOwner, ReadsByTheGroupsOfItsAccount) {
  const Sandbox sandbox;
  sandbox.Write("etc/passwd", "root:x:0:0::/root:/bin/sh\nowner:x:100:150::/home/owner:/bin/sh\n");
  sandbox.Write("etc/group", "owners:x:150:\nstaff:x:200:bob,owner,carol\nservice:x:300:bob\n");
  const AccountFiles files{sandbox.Path("etc/passwd").string(), sandbox.Path("etc/group").string()};
  const MailboxOwner owner(100, files);
  const MailboxOwner unknown(100, {});
  const MailboxOwner not_in_files(101, files);
  struct Case {
    mode_t mode;
    uid_t file_uid;
    gid_t file_gid;
    bool owner_reads;
    bool unknown_reads;  // an owner whose groups cannot be looked up
  };
  const Case cases[] = {
      {0400, 100, 300, true, true},     // the owner class
      {0044, 100, 150, false, false},   // the owner class applies, even where group and other may read
      {0040, 0, 150, true, false},      // the account's primary group
      {0040, 0, 200, true, false},      // a group that lists the account
      {0040, 0, 300, false, false},     // a group it is not in (the server's, say)
      {0404, 0, 200, false, false},     // the group class applies, which keeps it out
      {0404, 0, 300, true, false},      // other
      {0044, 0, 300, true, true},       // group and other alike: no lookup needed
      {0600, 0, 200, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << std::dec << " " << c.file_uid << ":" << c.file_gid);
    EXPECT_EQ(owner.MayRead(c.mode, c.file_uid, c.file_gid), c.owner_reads);
    EXPECT_EQ(unknown.MayRead(c.mode, c.file_uid, c.file_gid), c.unknown_reads);
    EXPECT_EQ(not_in_files.MayRead(c.mode, c.file_uid == 100 ? 101 : c.file_uid, c.file_gid), c.unknown_reads);
  }
  EXPECT_TRUE(MailboxOwner(0, {}).MayRead(0000, 100, 200)) << "the superuser owner reads everything";
  EXPECT_FALSE(MailboxOwner().MayRead(0444, 100, 200)) << "no owner reads nothing";
}

// Links are followed only while they stay inside the mailbox folder; every
// way out is refused, at the scan (nul-size line) as at the open.
TEST_F(MailboxFolderTest, LinksAreFollowedOnlyInsideTheMailbox) {
  // Brings the folder outside/ into being, since create_symlink does not make missing parents.
  sandbox_.Write("outside/placeholder", "");
  // This hop ends at a file inside the mailbox, but the way to it leads outside. The out-and-back
  // case shows that the whole path counts, not just where it ends.
  Link("../mail/alice/cur/kept", "outside/hop");
  // Held open so that /proc/self/fd has a working entry for the proc-fd case. It is closed before
  // the scan, which has to log that link all the same.
  const int table_fd = ::open(Absolute("etc/orvendal.auth").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(table_fd, 0);
  ASSERT_EQ(::mkfifo(Absolute("mail/alice/new/fifo").c_str(), 0600), 0);
  fs::create_directory(Absolute("mail/alice/new/box"));
  struct Case {
    const char* name;
    std::string target;
    std::string opened;
  };
  // Relative targets start from new/, so "../../../etc" climbs past new, alice and mail to the
  // sandbox root. An absolute target is refused even if it names a message of this mailbox.
  const std::vector<Case> cases = {
      {"same-folder", "m1", "readable alice's message"},
      {"via-cur", "../cur/kept", "readable kept in cur"},
      {"via-dot-dot-new", "../new/m1", "readable alice's message"},
      {"absolute-inside", Absolute("mail/alice/new/m1"), "refused"},
      {"absolute-out", Absolute("etc/orvendal.auth"), "refused"},
      {"relative-out", "../../../etc/orvendal.auth", "refused"},
      {"into-bob", "../../bob/new/m1", "refused"},
      {"out-and-back", "../../../outside/hop", "refused"},
      {"proc-root", "/proc/self/root" + Absolute("etc/orvendal.auth"), "refused"},
      {"proc-fd", "/proc/self/fd/" + std::to_string(table_fd), "refused"},
      {"dev-zero", "/dev/zero", "refused"},
      {"dangling", "nowhere", "missing"},
      {"to-folder", "../cur", "not a file"},
  };
  for (const Case& c : cases) Link(c.target, "mail/alice/new/" + std::string(c.name));

  const MailboxFolder mailbox = MailboxFolder::Open(settings_.mail_dir);
  ASSERT_TRUE(mailbox.HasNew());
  for (const Case& c : cases) EXPECT_EQ(Opened(mailbox, c.name), c.opened) << c.name << " -> " << c.target;
  EXPECT_EQ(Opened(mailbox, "fifo"), "not a file");
  EXPECT_EQ(Opened(mailbox, "box"), "not a file");
  ::close(table_fd);

  const MessageTable table = ScanMailbox(mailbox, settings_);
  std::vector<std::string> expected_log;
  // Only refused names get a log line. The dangling link, the link to a folder, the FIFO and the
  // folder box are left out of the table silently.
  for (const Case& c : cases) {
    if (c.opened == "refused") expected_log.push_back(NulSizeLine(c.name));
  }
  std::sort(expected_log.begin(), expected_log.end());
  EXPECT_EQ(SortedNames(table), (std::vector<std::string>{"m1", "same-folder", "via-cur", "via-dot-dot-new"}));
  EXPECT_EQ(SortedLog(), expected_log);
}

// The kernel refuses an open beneath a folder now and then while renames
// run anywhere on the system (as deliveries do all the time) and the path
// holds a "..": a message reached through ../cur must open all the same.
TEST_F(MailboxFolderTest, ALinkThroughTheParentOpensWhileRenamesRunElsewhere) {
  sandbox_.Write("mail/alice/cur/kept", "kept in cur");
  Link("../cur/kept", "mail/alice/new/via-cur");
  sandbox_.Write("elsewhere/a", "");
  const MailboxFolder mailbox = MailboxFolder::Open(settings_.mail_dir);
  std::atomic<bool> stop = false;
  std::thread renamer([&] {
    const std::string a = Absolute("elsewhere/a");
    const std::string b = Absolute("elsewhere/b");
    // Each pass renames the file back again, a to b and then b to a, so there is something to
    // rename on every turn.
    for (bool there = false; !stop.load(); there = !there) (void)::rename(there ? b.c_str() : a.c_str(), there ? a.c_str() : b.c_str());
  });
  int refused = 0;
  // The refusal depends on timing, so one try would prove little. Any answer other than the
  // message's content counts as a refusal.
  for (int i = 0; i < 20'000; ++i) refused += Opened(mailbox, "via-cur") == "readable kept in cur" ? 0 : 1;
  // The flag must be set before the join, or the thread would never end. The count is checked only
  // afterwards: an assertion that returned earlier would destroy a running std::thread, which
  // terminates the process.
  stop = true;
  renamer.join();
  EXPECT_EQ(refused, 0);
}

TEST_F(MailboxFolderTest, NewAndCurThatAreLinksCountAsMissingButTheFolderItselfMayBeALink) {
  fs::remove_all(Absolute("mail/alice/new"));
  fs::remove_all(Absolute("mail/alice/cur"));
  Link("../bob/new", "mail/alice/new");
  Link("../bob/cur", "mail/alice/cur");
  const MailboxFolder linked = MailboxFolder::Open(settings_.mail_dir);
  EXPECT_FALSE(linked.HasNew());
  EXPECT_FALSE(linked.OpenCur().Valid());
  // Bob's new/ does hold an m1, so following the link would give his message here.
  EXPECT_EQ(Opened(linked, "m1"), "missing");
  EXPECT_EQ(ScanMailbox(linked, settings_).Count(), 0);
  EXPECT_TRUE(sandbox_.LogMessages().empty());

  // Here the link is the mailbox folder itself, while new/ and cur/ below it are real folders.
  Link("bob", "mail/bob-alias");
  const MailboxFolder alias = MailboxFolder::Open(MailDir("bob-alias"));
  EXPECT_TRUE(alias.HasNew());
  EXPECT_TRUE(alias.OpenCur().Valid());
  EXPECT_EQ(Opened(alias, "m1"), "readable bob's message");
}

// new/'s descriptor of the login is what counts: new/ swapped for a link
// afterwards leads nowhere else, and cur/ is looked up anew, never through a
// link.
TEST_F(MailboxFolderTest, FoldersSwappedAfterTheOpenChangeNothing) {
  Link("../cur/kept", "mail/alice/new/via-cur");
  // Opened before the renames, so the mailbox holds the real new/ whatever its path names later.
  const MailboxFolder mailbox = MailboxFolder::Open(settings_.mail_dir);
  fs::rename(Absolute("mail/alice/new"), Absolute("mail/alice/new.moved"));
  Link("../bob/new", "mail/alice/new");
  fs::rename(Absolute("mail/alice/cur"), Absolute("mail/alice/cur.moved"));
  Link("../bob/cur", "mail/alice/cur");
  EXPECT_EQ(Opened(mailbox, "m1"), "readable alice's message");
  EXPECT_EQ(Opened(mailbox, "via-cur"), "refused") << "new/ and cur/ are links now";
  EXPECT_FALSE(mailbox.OpenCur().Valid());
  EXPECT_EQ(SortedNames(ScanMailbox(mailbox, settings_)), std::vector<std::string>{"m1"});

  // new/ moved into bob's mailbox: its parent is no longer alice's folder.
  fs::remove(Absolute("mail/alice/cur"));
  fs::rename(Absolute("mail/alice/cur.moved"), Absolute("mail/alice/cur"));
  fs::rename(Absolute("mail/alice/new.moved"), Absolute("mail/bob/alices-new"));
  // Seen from its new place, ../cur/kept would now name this file of bob's. The link must be
  // refused and not read it.
  sandbox_.Write("mail/bob/cur/kept", "bob's kept message");
  EXPECT_EQ(Opened(mailbox, "m1"), "readable alice's message");
  EXPECT_EQ(Opened(mailbox, "via-cur"), "refused");
  // Alice's cur/ is a real folder again, but the held new/ now lies in bob's mailbox, so cur/ must
  // not open.
  EXPECT_FALSE(mailbox.OpenCur().Valid());
}

// A FIFO, folder or device swapped in after the scan is never read.
TEST_F(MailboxFolderTest, OnlyRegularFilesAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "a device node needs root";
  // The device lies in new/ itself and no link is involved, so only the file's type can keep it
  // from being served.
  ASSERT_EQ(::mknod(Absolute("mail/alice/new/zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
  const MailboxFolder mailbox = MailboxFolder::Open(settings_.mail_dir);
  EXPECT_EQ(Opened(mailbox, "zero"), "not a file");
  EXPECT_EQ(SortedNames(ScanMailbox(mailbox, settings_)), std::vector<std::string>{"m1"});
  EXPECT_TRUE(sandbox_.LogMessages().empty());
}

// A hard link to someone else's file is refused: what counts is whether the
// mailbox's owner could read it, not whether the server can. The owner reads
// by the groups of its account; the folder's group (the server's, where the
// owner keeps the mailbox in the server's group) is not one of them.
TEST_F(MailboxFolderTest, FilesTheMailboxOwnerMayNotReadAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
  constexpr uid_t kOwner = 4242;
  constexpr gid_t kOwnerGroup = 4242;
  constexpr gid_t kListedGroup = 4250;
  constexpr gid_t kServiceGroup = 4300;
  sandbox_.Write("etc/passwd", "alice:x:4242:4242::/home/alice:/bin/sh\n");
  sandbox_.Write("etc/group", "alice:x:4242:\nmailers:x:4250:bob,alice\norvendal:x:4300:\n");
  const auto plant = [&](const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
    const std::string outside = "outside/" + name;
    sandbox_.Write(outside, "content of " + name);
    ASSERT_EQ(::chown(Absolute(outside).c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(Absolute(outside).c_str(), mode), 0);
    fs::create_hard_link(Absolute(outside), Absolute("mail/alice/new/" + name));
  };
  for (const char* folder : {"mail/alice", "mail/alice/new", "mail/alice/cur", "mail/alice/new/m1"}) {
    ASSERT_EQ(::chown(Absolute(folder).c_str(), kOwner, kServiceGroup), 0);
  }
  ASSERT_EQ(::chmod(Absolute("mail/alice/new/m1").c_str(), 0600), 0);
  plant("roots-secret", 0, 0, 0600);
  plant("owner-group", 0, kOwnerGroup, 0640);
  plant("listed-group", 0, kListedGroup, 0640);
  plant("folders-group", 0, kServiceGroup, 0640);
  plant("group-but-not-other", 0, 0, 0640);
  plant("everyone", 0, 0, 0644);

  const MailboxFolder mailbox =
      MailboxFolder::Open(settings_.mail_dir, {Absolute("etc/passwd"), Absolute("etc/group")});
  EXPECT_EQ(Opened(mailbox, "m1"), "readable alice's message");
  EXPECT_EQ(Opened(mailbox, "roots-secret"), "refused");
  EXPECT_EQ(Opened(mailbox, "owner-group"), "readable content of owner-group");
  EXPECT_EQ(Opened(mailbox, "listed-group"), "readable content of listed-group");
  EXPECT_EQ(Opened(mailbox, "folders-group"), "refused");
  EXPECT_EQ(Opened(mailbox, "group-but-not-other"), "refused");
  EXPECT_EQ(Opened(mailbox, "everyone"), "readable content of everyone");
  EXPECT_EQ(SortedNames(ScanMailbox(mailbox, settings_)),
            (std::vector<std::string>{"everyone", "listed-group", "m1", "owner-group"}));
  EXPECT_EQ(SortedLog(), (std::vector<std::string>{NulSizeLine("folders-group"), NulSizeLine("group-but-not-other"),
                                                   NulSizeLine("roots-secret")}));
  // Without the account files the owner's groups are unknown: files that
  // only the group class may read are refused.
  const MailboxFolder unknown = MailboxFolder::Open(settings_.mail_dir);
  EXPECT_EQ(Opened(unknown, "owner-group"), "refused");
  EXPECT_EQ(Opened(unknown, "everyone"), "readable content of everyone");
}

// When the server's account is not the mailbox's owner, the scan decides by
// the mode bits against the process's own uid and groups and opens only what
// they cannot show readable: an unreadable file still gets the nul-size line.
TEST_F(MailboxFolderTest, TheScanChecksTheProcessAsWellAsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "other credentials need root";
  constexpr uid_t kOwner = 4242;
  constexpr uid_t kServer = 4243;
  constexpr gid_t kServerGroup = 4244;
  // Leaves just the four planted files in new/, so the expected lists depend on their owners and
  // modes alone.
  fs::remove(Absolute("mail/alice/new/m1"));
  const auto plant = [&](const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
    const std::string path = "mail/alice/new/" + name;
    sandbox_.Write(path, "content of " + name);
    ASSERT_EQ(::chown(Absolute(path).c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(Absolute(path).c_str(), mode), 0);
  };
  // A file must be readable both for the process, 4243 with group 4244, and for the owner, 4242.
  // The first two pass: 0604 through its other bit, and 0640 through group 4244. The process
  // cannot read owner-only, and the owner cannot read servers-own.
  plant("for-other", kOwner, kOwner, 0604);
  plant("for-a-server-group", kOwner, kServerGroup, 0640);
  plant("owner-only", kOwner, kOwner, 0640);
  plant("servers-own", kServer, kServer, 0400);
  // Only the mailbox folder is given to the owner; new/ keeps its own. If new/'s owner, root, were
  // the one that counts, servers-own would be listed.
  ASSERT_EQ(::chown(Absolute("mail/alice").c_str(), kOwner, kOwner), 0);
  // The child gives up root, yet must still pass through the sandbox root and write to the log.
  fs::permissions(sandbox_.Root(), fs::perms::all, fs::perm_options::add);
  fs::permissions(Absolute("log"), fs::perms::all, fs::perm_options::add);

  const std::string names = InChild([&] {
    const gid_t groups[] = {kServerGroup};
    // The order matters: setgroups and setgid need the root rights that setuid gives away for
    // good.
    if (::setgroups(1, groups) != 0 || ::setgid(kServer) != 0 || ::setuid(kServer) != 0) return std::string("setuid");
    const MessageTable table = ScanMailbox(MailboxFolder::Open(settings_.mail_dir), settings_);
    std::string result;
    for (const std::string& name : SortedNames(table)) result += name + " ";
    return result;
  });
  // Each name is followed by a space, hence the one at the end.
  EXPECT_EQ(names, "for-a-server-group for-other ");
  EXPECT_EQ(SortedLog(), (std::vector<std::string>{NulSizeLine("owner-only"), NulSizeLine("servers-own")}));
}

// A bind mount below new/ is another mount: neither a folder mounted below
// new/ nor a file mounted over a message is served. new/ itself may be a
// mount point (an administrator's own mount); then its messages are served,
// and a link from it to the mailbox's cur/ crosses a mount.
TEST_F(MailboxFolderTest, NothingIsServedAcrossAMount) {
  sandbox_.Write("outside/secret", "outside the mailbox");
  fs::create_directory(Absolute("mail/alice/new/sub"));
  Link("sub/secret", "mail/alice/new/through-mount");
  sandbox_.Write("mail/alice/new/covered", "covered message");
  sandbox_.Write("mail/dave/new/d1", "dave's message");
  sandbox_.Write("mail/dave/cur/d2", "dave's kept message");
  Link("../cur/d2", "mail/dave/new/to-cur");

  const std::string result = InChild([&]() -> std::string {
    const bool root = ::geteuid() == 0;
    // Root needs just a mount namespace. Another account also needs a user namespace, in which it
    // gains the right to mount. A child cannot skip the parent's test, so it returns "skip" and
    // the parent acts on that.
    if (::unshare(root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) return "skip";
    // Makes every mount private first; otherwise the bind mounts below could spread out of the
    // child's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip";
    const auto bind = [](const std::string& from, const std::string& onto) {
      return ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
    // Binding dave's new/ onto itself turns it into a mount point without changing what it holds.
    if (!bind(Absolute("outside"), Absolute("mail/alice/new/sub")) ||
        !bind(Absolute("etc/orvendal.auth"), Absolute("mail/alice/new/covered")) ||
        !bind(Absolute("mail/dave/new"), Absolute("mail/dave/new"))) {
      return "no bind mount";
    }
    const MailboxFolder alice = MailboxFolder::Open(settings_.mail_dir);
    std::string out = Opened(alice, "through-mount") + ", " + Opened(alice, "covered") + ", ";
    for (const std::string& name : SortedNames(ScanMailbox(alice, settings_))) out += name + " ";
    // Opened after the bind, so the mailbox holds the mounted new/. From there d1 lies on the same
    // mount, while ../cur/d2 leaves it.
    const MailboxFolder dave = MailboxFolder::Open(MailDir("dave"));
    return out + "| " + Opened(dave, "d1") + ", " + Opened(dave, "to-cur");
  });
  if (result == "skip") GTEST_SKIP() << "no mount namespace available";
  EXPECT_EQ(result, "refused, refused, m1 | readable dave's message, refused");
  EXPECT_EQ(SortedLog(), (std::vector<std::string>{NulSizeLine("covered"), NulSizeLine("through-mount")}));
}

// Where the kernel cannot resolve beneath a folder, links in new/ are not
// followed at all; everything else works as before.
// The mailbox folder is found beneath the fixed part of the template with no
// link followed below it, by openat2 and, where the kernel has none,
// component by component; the fixed part itself may be a link. A ".." below
// it counts as a link.
TEST_F(MailboxFolderTest, FindsTheMailboxFolderBeneathItsRootWithoutFollowingALink) {
  fs::create_directories(Absolute("home/alice/Maildir/new"));
  fs::create_directories(Absolute("home/bob/Maildir/new"));
  Link("../bob/Maildir", "home/alice/Maildir.link");
  Link("bob", "home/carol");
  Link(Absolute("home"), "homes");

  const struct {
    const char* mail_dir;  // beneath the sandbox
    const char* root;      // beneath the sandbox
    const char* found;     // what was found: "alice", "bob", "link" or "missing"
  } cases[] = {
      {"home/alice/Maildir/", "home/", "alice"},
      {"home/alice/Maildir.link/", "home/", "link"},
      {"home/carol/Maildir/", "home/", "link"},
      {"home/alice/../bob/Maildir/", "home/", "link"},  // no ".." either
      {"home/dave/Maildir/", "home/", "missing"},
      {"home/alice/Maildir/new/x/", "home/", "missing"},
      {"homes/bob/Maildir/", "homes/", "bob"},
      {"home/alice/Maildir/", "home/alice/Maildir/", "alice"},
  };
  struct stat alice {};
  struct stat bob {};
  ASSERT_EQ(::stat(Absolute("home/alice/Maildir").c_str(), &alice), 0);
  ASSERT_EQ(::stat(Absolute("home/bob/Maildir").c_str(), &bob), 0);
  const auto find_all = [&] {
    std::string out;
    for (const auto& c : cases) {
      const FolderLookup lookup = FindMailboxFolder(Absolute(c.root), Absolute(c.mail_dir));
      struct stat status {};
      std::string found = lookup.sight == FolderSight::kThroughLink ? "link" : "missing";
      if (lookup.sight == FolderSight::kFound && ::fstat(lookup.fd.Get(), &status) == 0) {
        found = status.st_ino == alice.st_ino ? "alice" : status.st_ino == bob.st_ino ? "bob" : "other";
      }
      out += std::string(c.mail_dir) + " " + found + "\n";
    }
    return out;
  };
  std::string expected;
  for (const auto& c : cases) expected += std::string(c.mail_dir) + " " + c.found + "\n";
  EXPECT_EQ(find_all(), expected);
  EXPECT_EQ(InChild([&]() -> std::string {
              return DenyOpenat2() ? find_all() : "no filter";
            }),
            expected)
      << "without openat2";
}

TEST_F(MailboxFolderTest, WithoutOpenat2LinksAreNotFollowed) {
  Link("m1", "mail/alice/new/same-folder");
  Link(Absolute("etc/orvendal.auth"), "mail/alice/new/absolute-out");
  fs::create_directories(Absolute("mail/carol/cur"));
  Link("../bob/new", "mail/carol/new");

  const std::string result = InChild([&]() -> std::string {
    if (!DenyOpenat2()) return "no filter";
    const MailboxFolder alice = MailboxFolder::Open(settings_.mail_dir);
    std::string out = Opened(alice, "m1") + ", " + Opened(alice, "same-folder") + ", " + Opened(alice, "absolute-out");
    out += ", ";
    for (const std::string& name : SortedNames(ScanMailbox(alice, settings_))) out += name + " ";
    return out + (MailboxFolder::Open(MailDir("carol")).HasNew() ? "carol has new/" : "carol has no new/");
  });
  EXPECT_EQ(result, "readable alice's message, refused, refused, m1 carol has no new/");
  EXPECT_EQ(SortedLog(), (std::vector<std::string>{NulSizeLine("absolute-out"), NulSizeLine("same-folder")}));
}

}  // namespace
}  // namespace orvendal
