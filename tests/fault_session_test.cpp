// Sessions under faults: killed processes, clients that hang up, full and
// read-only file systems, message files that change under the session.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/login_transcript.h"
#include "support/mailbox_session.h"
#include "support/sandbox.h"
#include "support/session_expectations.h"
#include "support/socket_session.h"
#include "support/tmpfs_mount.h"

namespace orvendal::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRetrStatus = "+OK Here comes your message...\r\n";
constexpr std::string_view kMarkedAnswer = "+OK Message has been marked as deleted.\r\n";
constexpr std::string_view kWriteLockRefused = "-ERR [SYS/PERM] Unable to write a lock.\r\n";
const std::string kLockWriteLog = "ERROR: Couldn't write a LOCK (mail/alice/lockfile)! Connection closed.";

// The names in one of alice's folders.
std::set<std::string> Names(const Sandbox& sandbox, std::string_view folder) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(sandbox.Path("mail/alice/" + std::string(folder)), ignored)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::size_t CountOf(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) {
    ++count;
  }
  return count;
}

// A message of about the given size in lines of 64 bytes, large enough that
// sending it fills the connection's buffers.
std::string LargeMessage(std::size_t bytes) {
  std::string message;
  for (std::size_t line = 0; message.size() < bytes; ++line) {
    message += "line " + std::to_string(line) + std::string(58 - std::to_string(line).size(), '.') + "\n";
  }
  return message;
}

// The next session after one that died holding the lock: it takes the
// stale lock over, counts exactly what new/ holds, and leaves no lock.
void ExpectNextSessionTakesOver(const Sandbox& sandbox, pid_t dead_pid) {
  std::size_t count = 0;
  std::uintmax_t bytes = 0;
  for (const std::string& name : Names(sandbox, "new")) {
    ++count;
    bytes += fs::file_size(sandbox.Path("mail/alice/new/" + name));
  }
  const std::size_t log_before = sandbox.LogMessages().size();
  const ServerRun run = RunServer(sandbox, std::string(kAlicePassLogin) + "STAT\r\nQUIT\r\n");
  ExpectCleanExit(run);
  EXPECT_EQ(AfterLogin(run.output),
            "+OK " + std::to_string(count) + " " + std::to_string(bytes) + "\r\n" + std::string(kBye));
  std::vector<std::string> log = sandbox.LogMessages();
  log.erase(log.begin(), log.begin() + static_cast<long>(std::min(log_before, log.size())));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Connection received.", std::string(kAliceLoginLog),
                     "Invalid lock detected (PID " + std::to_string(dead_pid) + "). This lock has been ignored.",
                     kQuitLog + "."}));
  EXPECT_FALSE(sandbox.Exists("mail/alice/lockfile"));
}

TEST(FaultSession, KilledInTheMiddleOfRetrLosesNothingAndLeavesAStaleLock) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox);
  const std::vector<std::string> contents = {LargeMessage(4 << 20), "small\n"};
  const std::vector<std::string> names = WriteMessages(sandbox, contents);

  SocketSession session(sandbox);
  session.Send(std::string(kAlicePassLogin) + "DELE 2\r\nRETR 1\r\n");
  ASSERT_TRUE(session.ReadUntilContains(kRetrStatus)) << Visible(session.Received());
  // The server now waits for the client to take more of the message.
  ::usleep(100'000);
  ASSERT_LT(session.Received().size(), contents[0].size());
  ::kill(session.Pid(), SIGKILL);
  const pid_t pid = session.Pid();
  EXPECT_EQ(session.Wait(), 128 + SIGKILL);

  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(sandbox.Read("mail/alice/new/" + names[i]), contents[i]);
  EXPECT_TRUE(Names(sandbox, "cur").empty());
  EXPECT_TRUE(sandbox.Exists("mail/alice/lockfile"));
  ExpectNextSessionTakesOver(sandbox, pid);
}

// Stops the server again and again until the update at QUIT is under way,
// seen in the folder that count_in counts, then kills it there.
bool KillDuringTheUpdate(pid_t pid, const auto& update_under_way) {
  for (int attempt = 0; attempt < 100000; ++attempt) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return false;
    if (update_under_way()) {
      ::kill(pid, SIGKILL);
      return true;
    }
    ::kill(pid, SIGCONT);
    ::usleep(100);
  }
  return false;
}

// Thousands of files per run: labelled heavy.
TEST(HeavyFaultSession, KilledInTheMiddleOfTheUpdateLeavesEachMessageInOnePlace) {
  constexpr int kMessages = 4000;
  constexpr int kMarked = 3600;
  for (const bool keep_mails : {true, false}) {
    SCOPED_TRACE(keep_mails ? "KEEPMAILS on" : "KEEPMAILS off");
    Sandbox sandbox;
    PrepareLoginSandbox(sandbox, keep_mails ? "KEEPMAILS=1\n" : "");
    std::vector<std::string> contents;
    for (int i = 1; i <= kMessages; ++i) contents.push_back("message " + std::to_string(i) + "\n");
    const std::vector<std::string> names = WriteMessages(sandbox, contents);

    ServerProcess server(sandbox);
    std::string requests(kAlicePassLogin);
    for (int i = 1; i <= kMarked; ++i) requests += "DELE " + std::to_string(i) + "\r\n";
    ASSERT_TRUE(server.SendAll(requests));
    std::string answers;
    while (CountOf(answers, kMarkedAnswer) < kMarked) {
      const std::string more = server.ReadUntil(kMarkedAnswer);
      ASSERT_FALSE(more.empty()) << "only " << CountOf(answers, kMarkedAnswer) << " marks answered";
      answers += more;
    }
    server.Send("QUIT\r\n");
    const pid_t pid = server.Pid();
    const bool killed = KillDuringTheUpdate(server.Pid(), [&] {
      const std::size_t moved = keep_mails ? Names(sandbox, "cur").size() : kMessages - Names(sandbox, "new").size();
      return moved > 0 && moved < kMarked;
    });
    ASSERT_TRUE(killed) << "the update was never seen under way";
    const ServerRun run = server.Finish();
    EXPECT_EQ(run.exit_status, 128 + SIGKILL);

    const std::set<std::string> in_new = Names(sandbox, "new");
    const std::set<std::string> in_cur = Names(sandbox, "cur");
    for (int i = 0; i < kMessages; ++i) {
      const bool marked = i < kMarked;
      const bool is_new = in_new.contains(names[i]);
      const bool is_cur = in_cur.contains(names[i]);
      if (!marked) {
        EXPECT_TRUE(is_new && !is_cur) << "unmarked message " << i + 1 << " was touched";
      } else if (keep_mails) {
        EXPECT_NE(is_new, is_cur) << "message " << i + 1 << " is in both folders or in neither";
      } else {
        EXPECT_FALSE(is_cur) << "message " << i + 1;
      }
      const std::string folder = is_new ? "new/" : "cur/";
      if (is_new || is_cur) {
        EXPECT_EQ(sandbox.Read("mail/alice/" + folder + names[i]), contents[i]);
      }
    }
    EXPECT_GT(in_new.size(), static_cast<std::size_t>(kMessages - kMarked));
    EXPECT_LT(in_new.size(), static_cast<std::size_t>(kMessages));
    EXPECT_TRUE(sandbox.Exists("mail/alice/lockfile"));
    ExpectNextSessionTakesOver(sandbox, pid);
  }
}

// The client hangs up while its message is being sent: the next write fails,
// and the session ends at once as at the end of its input (the lock
// released, nothing removed), whether the broken-pipe signal came ignored
// (as systemd starts services) or at its default (as xinetd does). The
// message is a sparse file of a terabyte, which the session could never send
// by the time it has to stop.
TEST(FaultSession, ClientThatHangsUpInTheMiddleOfRetrEndsTheSessionAtOnce) {
  constexpr off_t kHugeMessageSize = off_t{1} << 40;
  const struct {
    const char* label;
    SocketSession::BrokenPipe broken_pipe;
  } cases[] = {
      {"broken pipe at its default", SocketSession::BrokenPipe::kDefault},
      {"broken pipe ignored", SocketSession::BrokenPipe::kIgnored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sandbox;
    PrepareLoginSandbox(sandbox);
    const std::vector<std::string> names = WriteMessages(sandbox, {"Subject: huge\n\n", "small\n"});
    const std::string huge = "mail/alice/new/" + names[0];
    ASSERT_EQ(::truncate(sandbox.Path(huge).c_str(), kHugeMessageSize), 0);

    SocketSession session(sandbox, c.broken_pipe);
    session.Send(std::string(kAlicePassLogin) + "DELE 2\r\nRETR 1\r\nQUIT\r\n");
    ASSERT_TRUE(session.ReadUntilContains(kRetrStatus)) << Visible(session.Received());
    session.Close();
    const auto hung_up = std::chrono::steady_clock::now();
    EXPECT_EQ(session.Wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - hung_up, std::chrono::seconds(1));
    EXPECT_EQ(sandbox.Read("stderr"), "");

    EXPECT_EQ(sandbox.LogMessages(), (std::vector<std::string>{"Connection received.", std::string(kAliceLoginLog),
                                                               std::string(kClosedLog)}));
    EXPECT_FALSE(sandbox.Exists("mail/alice/lockfile"));
    EXPECT_EQ(sandbox.Read("mail/alice/new/" + names[1]), "small\n") << "the QUIT after the RETR was carried out";
    EXPECT_EQ(fs::file_size(sandbox.Path(huge)), static_cast<std::uintmax_t>(kHugeMessageSize));
  }
}

// The mailbox's file system has no room for the lock: the login is refused
// with its answer and log line, nothing is left behind in the mailbox, and
// once there is room the next login gets in.
TEST(FaultSession, FullLockDiskRefusesTheLoginAndLeavesNoLock) {
  if (const auto reason = WhyNoPrivateMounts()) GTEST_SKIP() << *reason;
  const struct {
    const char* label;
    const char* options;
    bool fill_blocks;  // otherwise the filler takes the last inode
  } cases[] = {
      {"no data block left", "size=16k", true},
      // Two fillers: a lock is a private file linked into place, and tmpfs
      // counts the second name against the inodes as well.
      {"no inode left", "size=64k,nr_inodes=6", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sandbox;
    PrepareLoginSandbox(sandbox);
    fs::remove_all(sandbox.Path("mail/alice"));
    const TmpfsMount disk(sandbox.Path("mail/alice"), c.options);
    ASSERT_TRUE(disk.Mounted());
    sandbox.MakeMailbox("alice");
    sandbox.Write("mail/alice/new/1", "hello\n");
    if (c.fill_blocks) {
      FillFileSystem(sandbox.Path("mail/alice/filler"));
    } else {
      sandbox.Write("mail/alice/filler", "");
      sandbox.Write("mail/alice/filler-2", "");
      const int probe = ::open(sandbox.Path("mail/alice/probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_LT(probe, 0) << "inodes are left";
    }
    const std::set<std::string> before = Names(sandbox, "");

    const ServerRun refused = RunServer(sandbox, std::string(kAlicePassLogin) + "STAT\r\nQUIT\r\n");
    ExpectCleanExit(refused);
    EXPECT_EQ(AfterGreeting(refused.output), std::string(kTellMore) + std::string(kWriteLockRefused));
    EXPECT_EQ(sandbox.LogMessages(),
              (std::vector<std::string>{"Connection received.", std::string(kAliceLoginLog), kLockWriteLog}));
    EXPECT_EQ(Names(sandbox, ""), before);

    fs::remove(sandbox.Path("mail/alice/filler"));
    fs::remove(sandbox.Path("mail/alice/filler-2"));
    const ServerRun served = RunServer(sandbox, std::string(kAlicePassLogin) + "STAT\r\nQUIT\r\n");
    ExpectCleanExit(served);
    EXPECT_EQ(AfterLogin(served.output), "+OK 1 6\r\n" + std::string(kBye));
    EXPECT_FALSE(sandbox.Exists("mail/alice/lockfile"));
    EXPECT_EQ(sandbox.Read("mail/alice/new/1"), "hello\n");
  }
}

// Read-only mounts (root ignores permission bits, a read-only mount it
// cannot): what cannot be written fails with its log line, the rest of the
// session goes on.
TEST(FaultSession, ReadOnlyFoldersFailWithTheirLogLinesAndTouchNothing) {
  if (const auto reason = WhyNoPrivateMounts()) GTEST_SKIP() << *reason;
  const struct {
    const char* label;
    std::vector<std::string> read_only;
    std::string_view config;
    std::string requests;
    std::string answers;  // after the greeting
    std::vector<std::string> log;
  } cases[] = {
      {"new/ and cur/: removal fails",
       {"mail/alice/new", "mail/alice/cur"},
       "",
       "DELE 1\r\nQUIT\r\n",
       std::string(kLoggedIn) + std::string(kMarkedAnswer) + std::string(kBye),
       {"Connection received.", std::string(kAliceLoginLog), "Quit command received.",
        "ERROR: Could not remove mail/alice/new/{1}!"}},
      {"new/ and cur/: move fails",
       {"mail/alice/new", "mail/alice/cur"},
       "KEEPMAILS=1\n",
       "DELE 1\r\nQUIT\r\n",
       std::string(kLoggedIn) + std::string(kMarkedAnswer) + std::string(kBye),
       {"Connection received.", std::string(kAliceLoginLog), "Quit command received.",
        "ERROR: Could not move mail/alice/new/{1} to mail/alice/cur/{1}!"}},
      {"the whole mailbox: no lock can be written",
       {"mail/alice"},
       "",
       "STAT\r\nQUIT\r\n",
       std::string(kTellMore) + std::string(kWriteLockRefused),
       {"Connection received.", std::string(kAliceLoginLog), kLockWriteLog}},
      {"the log's folder: the lines are lost",
       {"log"},
       "",
       "RETR 1\r\nQUIT\r\n",
       std::string(kLoggedIn) + std::string(kRetrStatus) + "one\r\n.\r\n" + std::string(kBye),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sandbox;
    PrepareLoginSandbox(sandbox, c.config);
    const std::vector<std::string> names = WriteMessages(sandbox, {"one\n", "two\n"});
    std::vector<std::unique_ptr<ReadOnlyBind>> mounts;
    for (const std::string& folder : c.read_only) mounts.push_back(std::make_unique<ReadOnlyBind>(sandbox.Path(folder)));

    const ServerRun run = RunServer(sandbox, std::string(kAlicePassLogin) + c.requests);
    ExpectCleanExit(run);
    EXPECT_EQ(AfterGreeting(run.output), c.answers) << Visible(run.output);
    std::vector<std::string> log;
    for (const std::string& line : c.log) log.push_back(WithNames(line, names));
    EXPECT_EQ(sandbox.LogMessages(), log);
    EXPECT_EQ(sandbox.Read("mail/alice/new/" + names[0]), "one\n");
    EXPECT_EQ(sandbox.Read("mail/alice/new/" + names[1]), "two\n");
    EXPECT_TRUE(Names(sandbox, "cur").empty());
    EXPECT_FALSE(sandbox.Exists("mail/alice/lockfile"));
  }
}

// A message file replaced or removed after the scan: RETR sends the file as
// it is when it is opened, or the open-failure answer; LIST keeps the size
// of the scan; the session goes on.
TEST(FaultSession, MessageFilesSwappedAfterTheScan) {
  const struct {
    const char* label;
    const char* replacement;  // nullptr: the file is removed
    std::string retr_answer;
    std::vector<std::string> log;
  } cases[] = {
      {"a longer file", "one and more\nlines\n", std::string(kRetrStatus) + "one and more\r\nlines\r\n.\r\n", {}},
      {"a shorter file", "o\n", std::string(kRetrStatus) + "o\r\n.\r\n", {}},
      {"removed", nullptr, "-ERR [SYS/PERM] Unable to open the requested message!\r\n",
       {"ERROR: Unable to open the mail/alice/new/{1} file!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sandbox;
    PrepareLoginSandbox(sandbox);
    const std::vector<std::string> names = WriteMessages(sandbox, {"one\n", "two\n"});
    ServerProcess server(sandbox);
    server.Send(std::string(kAlicePassLogin) + "STAT\r\n");
    ASSERT_EQ(AfterLogin(server.ReadUntil("+OK 2 8\r\n")), "+OK 2 8\r\n");
    const std::string path = "mail/alice/new/" + names[0];
    if (c.replacement != nullptr) {
      sandbox.Write("swap", c.replacement);
      fs::rename(sandbox.Path("swap"), sandbox.Path(path));
    } else {
      fs::remove(sandbox.Path(path));
    }
    server.Send("LIST 1\r\nRETR 1\r\nRETR 2\r\nQUIT\r\n");
    const ServerRun run = server.Finish();
    ExpectCleanExit(run);
    EXPECT_EQ(AfterLogin(run.output), "+OK 2 8\r\n+OK 1 4\r\n" + c.retr_answer + std::string(kRetrStatus) + "two\r\n.\r\n" + std::string(kBye));
    std::vector<std::string> log = {"Connection received.", std::string(kAliceLoginLog)};
    for (const std::string& line : c.log) log.push_back(WithNames(line, names));
    log.push_back("Quit command received.");
    EXPECT_EQ(sandbox.LogMessages(), log);
    EXPECT_FALSE(sandbox.Exists("mail/alice/lockfile"));
  }
}

// A mailbox that is not there: no folder is made for it; one without new/
// (or with a file in its place) is empty.
TEST(FaultSession, MissingMailboxOrNewFolder) {
  const struct {
    const char* label;
    void (*damage)(const Sandbox&);
    std::string answers;
    std::vector<std::string> log;
  } cases[] = {
      {"no mailbox folder", [](const Sandbox& s) { fs::remove_all(s.Path("mail/alice")); },
       std::string(kTellMore) + std::string(kWriteLockRefused),
       {"Connection received.", std::string(kAliceLoginLog), kLockWriteLog}},
      {"no new/", [](const Sandbox& s) { fs::remove_all(s.Path("mail/alice/new")); },
       std::string(kLoggedIn) + "+OK 0 0\r\n" + std::string(kBye),
       {"Connection received.", std::string(kAliceLoginLog), "Quit command received."}},
      {"a file named new", [](const Sandbox& s) {
         fs::remove_all(s.Path("mail/alice/new"));
         s.Write("mail/alice/new", "not a folder\n");
       },
       std::string(kLoggedIn) + "+OK 0 0\r\n" + std::string(kBye),
       {"Connection received.", std::string(kAliceLoginLog), "Quit command received."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sandbox;
    PrepareLoginSandbox(sandbox);
    c.damage(sandbox);
    const std::set<std::string> mail_before = [&] {
      std::set<std::string> names;
      for (const auto& entry : fs::recursive_directory_iterator(sandbox.Path("mail"))) names.insert(entry.path());
      return names;
    }();
    const ServerRun run = RunServer(sandbox, std::string(kAlicePassLogin) + "STAT\r\nQUIT\r\n");
    ExpectCleanExit(run);
    EXPECT_EQ(AfterGreeting(run.output), c.answers);
    EXPECT_EQ(sandbox.LogMessages(), c.log);
    std::set<std::string> mail_after;
    for (const auto& entry : fs::recursive_directory_iterator(sandbox.Path("mail"))) mail_after.insert(entry.path());
    EXPECT_EQ(mail_after, mail_before);
  }
}

}  // namespace
}  // namespace orvendal::testing
