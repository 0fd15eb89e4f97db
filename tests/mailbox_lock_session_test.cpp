#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "support/login_transcript.h"
#include "support/sandbox.h"

namespace orvendal::testing {
namespace {

constexpr std::string_view kInUse =
    "-ERR [IN-USE] Unable to obtain a lock. You can't use several simulteanous sessions!\r\n";
constexpr std::string_view kAliceLoggedIn = "Successfull (clear-text) authentication for user alice";

// Reads until the given number of response lines has arrived.
std::string ReadLines(ServerProcess& server, int lines) {
  std::string output;
  int seen = 0;
  while (seen < lines) {
    const std::string arrived = server.ReadUntil("\r\n");
    if (arrived.empty()) break;
    output += arrived;
    seen = 0;
    for (std::size_t at = output.find("\r\n"); at != std::string::npos; at = output.find("\r\n", at + 2)) ++seen;
  }
  return output;
}

TEST(MailboxLockSession, HoldsTheMailboxUntilTheSessionEnds) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox);
  ServerProcess first(sandbox);
  first.Send(kAlicePassLogin);
  ASSERT_EQ(AfterGreeting(ReadLines(first, 3)), "+OK Tell me more.\r\n" + std::string(kAuthPassed));
  const std::string first_pid = std::to_string(first.Pid());
  EXPECT_EQ(sandbox.Read("mail/alice/lockfile"), LockFileOf(first.Pid()));

  const ServerRun second = RunServer(sandbox, kAlicePassLogin);
  EXPECT_EQ(AfterGreeting(second.output), "+OK Tell me more.\r\n" + std::string(kInUse));
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.errors, "");
  EXPECT_EQ(sandbox.Read("mail/alice/lockfile"), LockFileOf(first.Pid()));

  // Another mailbox is not in the way.
  const ServerRun bob = RunServer(sandbox, "USER bob\r\nPASS hunter2\r\n");
  EXPECT_EQ(AfterGreeting(bob.output), "+OK Tell me more.\r\n" + std::string(kAuthPassed));

  // The client drops the connection: the lock goes with it.
  const ServerRun ended = first.Finish();
  EXPECT_EQ(ended.exit_status, 0);
  EXPECT_EQ(ended.errors, "");
  EXPECT_FALSE(sandbox.Exists("mail/alice/lockfile"));

  const std::vector<std::string> log = sandbox.LogMessages();
  const std::vector<std::string> expected = {
      "Connection received.", std::string(kAliceLoggedIn),
      "Connection received.", std::string(kAliceLoggedIn),
      "Connection closed: mailbox already LOCKed (mail/alice/lockfile) by PID " + first_pid + ".",
      "Connection received.", "Successfull (clear-text) authentication for user bob",
      "Connection closed by the client.",
      "Connection closed by the client."};
  EXPECT_EQ(log, expected);
}

TEST(MailboxLockSession, AnswersEachLockState) {
  const std::string dead_pid = std::to_string(DeadPid());
  const struct {
    const char* label;
    std::optional<std::string> lock;  // nothing: no lock file
    bool lock_is_link;                // the lock is a link to etc/target holding the content
    std::string_view answer;
    std::vector<std::string> lock_log;
    bool logged_in;
  } cases[] = {
      {"free", std::nullopt, false, kAuthPassed, {}, true},
      {"stale", " " + dead_pid + "\n", false, kAuthPassed,
       {"Invalid lock detected (PID " + dead_pid + "). This lock has been ignored."}, true},
      {"text that is no number", "abc", false, kAuthPassed,
       {"Invalid lock detected (PID abc). This lock has been ignored."}, true},
      {"live: this test's own PID", std::to_string(::getpid()) + "\n", false, kInUse,
       {"Connection closed: mailbox already LOCKed (mail/alice/lockfile) by PID " + std::to_string(::getpid()) +
        "."},
       false},
      {"empty", "", false, "-ERR [SYS/PERM] Unable to read a lock.\r\n",
       {"Unable to retrieve the content of the LOCK at mail/alice/lockfile. Connection aborted."}, false},
      {"blank", "  \n", false, "-ERR [SYS/PERM] Unable to read a lock.\r\n",
       {"Unable to retrieve the content of the LOCK at mail/alice/lockfile. Connection aborted."}, false},
      {"symbolic link", " " + dead_pid + "\n", true, "-ERR [SYS/PERM] Unable to write a lock.\r\n",
       {"ERROR: Couldn't write a LOCK (mail/alice/lockfile)! Connection closed."}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sandbox;
    PrepareLoginSandbox(sandbox);
    if (c.lock_is_link) {
      sandbox.Write("etc/target", *c.lock);
      std::filesystem::create_symlink(sandbox.Path("etc/target"), sandbox.Path("mail/alice/lockfile"));
    } else if (c.lock) {
      sandbox.Write("mail/alice/lockfile", *c.lock);
    }
    ServerProcess server(sandbox);
    server.Send(kAlicePassLogin);
    EXPECT_EQ(AfterGreeting(ReadLines(server, 3)), "+OK Tell me more.\r\n" + std::string(c.answer));
    if (c.logged_in) {
      EXPECT_EQ(sandbox.Read("mail/alice/lockfile"), LockFileOf(server.Pid()));
    }
    const ServerRun run = server.Finish();
    EXPECT_EQ(AfterGreeting(run.output), "+OK Tell me more.\r\n" + std::string(c.answer));
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.exit_status, 0);

    std::vector<std::string> log = {"Connection received.", std::string(kAliceLoggedIn)};
    log.insert(log.end(), c.lock_log.begin(), c.lock_log.end());
    if (c.logged_in) log.emplace_back("Connection closed by the client.");
    EXPECT_EQ(sandbox.LogMessages(), log);
    if (c.lock_is_link) {
      EXPECT_EQ(sandbox.Read("etc/target"), c.lock);
    } else if (!c.logged_in) {
      EXPECT_EQ(sandbox.Read("mail/alice/lockfile"), c.lock);
    } else {
      EXPECT_FALSE(sandbox.Exists("mail/alice/lockfile"));
    }
  }
}

TEST(MailboxLockSession, MissingMailboxFolderEndsTheLogin) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox);
  std::filesystem::remove_all(sandbox.Path("mail/alice"));
  const ServerRun run = RunServer(sandbox, std::string(kAlicePassLogin) + "STAT\r\n");
  EXPECT_EQ(AfterGreeting(run.output), "+OK Tell me more.\r\n-ERR [SYS/PERM] Unable to write a lock.\r\n");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(sandbox.LogMessages(),
            (std::vector<std::string>{"Connection received.", std::string(kAliceLoggedIn),
                                      "ERROR: Couldn't write a LOCK (mail/alice/lockfile)! Connection closed."}));
}

// Logins to one mailbox at the same moment: exactly one wins, each round,
// whether the mailbox starts free or with a stale lock.
TEST(MailboxLockSession, ConcurrentLoginsLetExactlyOneIn) {
  constexpr int kSessions = 20;
  constexpr int kRounds = 6;
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 2 == 1) sandbox.Write("mail/alice/lockfile", " " + std::to_string(DeadPid()) + "\n");
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (int i = 0; i < kSessions; ++i) servers.push_back(std::make_unique<ServerProcess>(sandbox));
    // Every server is up and waiting before any of them gets its login.
    for (auto& server : servers) ASSERT_NE(server->ReadUntil("\r\n"), "");
    for (auto& server : servers) server->Send(kAlicePassLogin);

    int winners = 0;
    int refused = 0;
    pid_t winner = -1;
    for (auto& server : servers) {
      const std::string answers = ReadLines(*server, 2);
      if (answers == "+OK Tell me more.\r\n" + std::string(kAuthPassed)) {
        ++winners;
        winner = server->Pid();
      } else if (answers == "+OK Tell me more.\r\n" + std::string(kInUse)) {
        ++refused;
      } else {
        ADD_FAILURE() << "unexpected answers: " << Visible(answers);
      }
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(refused, kSessions - 1);
    EXPECT_EQ(sandbox.Read("mail/alice/lockfile"), LockFileOf(winner));
    for (auto& server : servers) {
      const ServerRun run = server->Finish();
      EXPECT_EQ(run.exit_status, 0);
      EXPECT_EQ(run.errors, "");
    }
    EXPECT_FALSE(sandbox.Exists("mail/alice/lockfile"));
  }
}

// Logins killed at random moments of their login, over a stale lock: the
// next login always gets the mailbox at once (no claim of a killed
// take-over stands in its way), and once it has the lock nothing of the
// killed logins is left but what it holds.
TEST(MailboxLockSession, LoginsKilledAtRandomMomentsLeaveNothingInTheWay) {
  constexpr int kRounds = 100;
  constexpr int kMaxKillDelayMicroseconds = 3000;
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox, "LOGLEVEL=0\n");
  std::mt19937 random(20270102);
  std::uniform_int_distribution<int> delay(0, kMaxKillDelayMicroseconds);
  const std::filesystem::path folder = sandbox.Path("mail/alice");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    sandbox.Write("mail/alice/lockfile", " " + std::to_string(DeadPid()) + "\n");
    {
      ServerProcess killed(sandbox);
      ASSERT_NE(killed.ReadUntil("\r\n"), "");
      killed.Send(kAlicePassLogin);
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
      KillAndReap(killed.Pid());
    }
    ServerProcess next(sandbox);
    next.Send(kAlicePassLogin);
    ASSERT_EQ(AfterGreeting(ReadLines(next, 3)), "+OK Tell me more.\r\n" + std::string(kAuthPassed));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cur", "lockfile", "new"}));
    ExpectCleanExit(next.Finish());
  }
}

// A server whose descriptor limit is lowered once it waits for its first
// request, when it holds standard input, output and error only.
std::unique_ptr<ServerProcess> ServerWithDescriptorLimit(const Sandbox& sandbox, rlim_t limit) {
  // Descriptors the test runner handed down stay out of the server.
  std::vector<int> inherited;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    inherited.push_back(std::stoi(entry.path().filename().string()));
  }
  for (const int fd : inherited) {
    if (fd > STDERR_FILENO) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  auto server = std::make_unique<ServerProcess>(sandbox);
  EXPECT_NE(server->ReadUntil("\r\n"), "");
  // Descriptors the server inherited above the limit leave the numbers
  // below it free; none may be taken there.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(server->Pid()) + "/fd")) {
    const std::string number = entry.path().filename().string();
    EXPECT_TRUE(std::stoul(number) < 3 || std::stoul(number) >= limit) << "open: " << number;
  }
  const rlimit descriptors{limit, limit};
  EXPECT_EQ(::prlimit(server->Pid(), RLIMIT_NOFILE, &descriptors, nullptr), 0);
  return server;
}

// Each way a login can end at its lock, and a request refused after login,
// keep their log line with one to four descriptors beside the standard
// ones. The login holds the mailbox folder's descriptor while it takes the
// lock and confines itself, so with one to spare no lock file is looked at; a held lock keeps a descriptor for the whole
// session, the Landlock layer and then the listing of new/ need two more at
// once, so with fewer than four to spare the login is refused rather than
// served an empty mailbox.
TEST(MailboxLockSession, RefusalsKeepTheirLogLineWhenDescriptorsAreShort) {
  const std::string dead_pid = std::to_string(DeadPid());
  const std::string own_pid = std::to_string(::getpid());
  const std::string write_refused = "-ERR [SYS/PERM] Unable to write a lock.\r\n";
  const std::string write_refused_log = "ERROR: Couldn't write a LOCK (mail/alice/lockfile)! Connection closed.";
  const std::string stale_log = "Invalid lock detected (PID " + dead_pid + "). This lock has been ignored.";
  const struct {
    const char* label;
    std::optional<std::string> lock;  // nothing: no lock file
    bool folder_missing;
    std::string after_login;  // sent once the login is answered
    std::string answers;
    std::vector<std::string> log;  // after the login's own line
    bool lock_left;                // a lock file is there afterwards
    bool takes_lock;               // refused for want of descriptors below limit 7
  } cases[] = {
      {"in use", own_pid + "\n", false, "", std::string(kInUse),
       {"Connection closed: mailbox already LOCKed (mail/alice/lockfile) by PID " + own_pid + "."}, true, false},
      {"unreadable", "", false, "", "-ERR [SYS/PERM] Unable to read a lock.\r\n",
       {"Unable to retrieve the content of the LOCK at mail/alice/lockfile. Connection aborted."}, true, false},
      {"folder missing", std::nullopt, true, "", write_refused, {write_refused_log}, false, false},
      {"over-long request after login: its lock stays, as after any end without QUIT", std::nullopt, false,
       std::string(1100, 'x') + "\r\n", std::string(kAuthPassed),
       {"Overflow attempt detected! Client's request is 1100 bytes long. Connection closed."}, true, true},
      {"stale lock taken over, one message deleted at QUIT", " " + dead_pid + "\n", false,
       "STAT\r\nDELE 1\r\nQUIT\r\n",
       std::string(kAuthPassed) + "+OK 1 6\r\n+OK Message has been marked as deleted.\r\n" +
           "+OK 1 message(s) deleted in this session. See you later!\r\n",
       {stale_log, "Quit command received.", "1 message(s) deleted."}, false, true},
  };
  for (const rlim_t limit : {4, 5, 6, 7}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", descriptor limit " + std::to_string(limit));
      Sandbox sandbox;
      PrepareLoginSandbox(sandbox);
      if (c.folder_missing) std::filesystem::remove_all(sandbox.Path("mail/alice"));
      if (c.lock) sandbox.Write("mail/alice/lockfile", *c.lock);
      if (!c.folder_missing) sandbox.Write("mail/alice/new/m1", "Hi\r\n\r\n");
      const std::unique_ptr<ServerProcess> server = ServerWithDescriptorLimit(sandbox, limit);
      server->Send(kAlicePassLogin);
      (void)ReadLines(*server, 2);
      server->Send(c.after_login);
      const ServerRun run = server->Finish();
      ExpectCleanExit(run);

      std::string answers = c.answers;
      std::vector<std::string> log = {"Connection received.", std::string(kAliceLoggedIn)};
      bool lock_left = c.lock_left;
      if (limit == 4) {
        // One descriptor beside the standard ones holds the mailbox folder:
        // the lock cannot even be looked at.
        answers = write_refused;
        log.push_back(write_refused_log);
        lock_left = c.lock.has_value();
      } else if (limit < 7 && c.takes_lock) {
        answers = write_refused;
        if (c.lock) log.push_back(stale_log);
        log.push_back(write_refused_log);
        lock_left = c.lock.has_value();
      } else {
        log.insert(log.end(), c.log.begin(), c.log.end());
      }
      EXPECT_EQ(AfterGreeting(run.output), "+OK Tell me more.\r\n" + answers);
      EXPECT_EQ(sandbox.LogMessages(), log);
      EXPECT_EQ(sandbox.Exists("mail/alice/lockfile"), lock_left);
    }
  }
}

// Started with one descriptor beside the standard ones, a session cannot
// open the folders of its Landlock rules: it is refused before the greeting,
// with the line that says why, instead of being shut out of its log and
// mailbox by a layer without rules. With two it is greeted and its login
// refused for want of room for the lock.
TEST(MailboxLockSession, ADescriptorLimitFromTheStartRefusesRatherThanConfiningWithoutRules) {
  const struct {
    rlim_t limit;
    std::string answers;
    std::vector<std::string> log;
  } cases[] = {
      {4, "-ERR [SYS/PERM] INTERNAL SERVER ERROR. Please come back later. Sorry.\r\n",
       {"Connection received.",
        "ERROR: Confinement failed: mail/ could not be opened (Too many open files)! Connection closed."}},
      {5, "+OK Tell me more.\r\n-ERR [SYS/PERM] Unable to write a lock.\r\n",
       {"Connection received.", std::string(kAliceLoggedIn),
        "ERROR: Couldn't write a LOCK (mail/alice/lockfile)! Connection closed."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("descriptor limit " + std::to_string(c.limit));
    Sandbox sandbox;
    PrepareLoginSandbox(sandbox);
    ServerProcess server(sandbox, {}, ServerBuild::kPauseFree, static_cast<unsigned>(c.limit));
    server.Send(std::string(kAlicePassLogin) + "STAT\r\n");
    const ServerRun run = server.Finish();
    ExpectCleanExit(run);
    EXPECT_EQ(c.limit == 4 ? run.output : AfterGreeting(run.output), c.answers);
    EXPECT_EQ(sandbox.LogMessages(), c.log);
    EXPECT_FALSE(sandbox.Exists("mail/alice/lockfile"));
  }
}

// Someone who may read the mailbox folder, or the log, holds its flock and
// never lets go: the login still gets its answer within seconds, refused as
// one whose lock cannot be written when it is the folder's, served (the
// log's lines written without the flock) when it is the log's.
TEST(MailboxLockSession, AFlockHeldForEverOnTheFolderOrTheLogHoldsNoLogin) {
  constexpr auto kAnswerWithin = std::chrono::seconds(6);
  const struct {
    const char* held;
    std::string answers;
    std::vector<std::string> log;
  } cases[] = {
      {"mail/alice", "-ERR [SYS/PERM] Unable to write a lock.\r\n",
       {"Connection received.", std::string(kAliceLoggedIn),
        "ERROR: Couldn't write a LOCK (mail/alice/lockfile)! Connection closed."}},
      {"log/orvendal.log", std::string(kAuthPassed) + "+OK 0 0\r\n",
       {"Connection received.", std::string(kAliceLoggedIn), "Connection closed by the client."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    Sandbox sandbox;
    PrepareLoginSandbox(sandbox);
    sandbox.Write("log/orvendal.log", "");
    UniqueFd holder(::open(sandbox.Path(c.held).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(holder.Valid());
    ASSERT_EQ(::flock(holder.Get(), LOCK_EX), 0);
    ServerProcess server(sandbox);
    server.Send(std::string(kAlicePassLogin) + "STAT\r\n");
    const auto started = std::chrono::steady_clock::now();
    const std::string terminator = c.answers.substr(c.answers.size() - 8);
    const std::string answers = server.ReadUntil(terminator, kAnswerWithin);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kAnswerWithin);
    holder.Reset();  // lets a server that waits for ever go on, so that the test ends
    const ServerRun run = server.Finish();
    ExpectCleanExit(run);
    EXPECT_EQ(AfterGreeting(answers), "+OK Tell me more.\r\n" + c.answers);
    EXPECT_EQ(sandbox.LogMessages(), c.log);
    EXPECT_FALSE(sandbox.Exists("mail/alice/lockfile"));
  }
}

// Seconds since the lock file of alice was last modified.
std::int64_t LockAge(const Sandbox& sandbox) {
  struct stat status {};
  EXPECT_EQ(::stat(sandbox.Path("mail/alice/lockfile").c_str(), &status), 0);
  return static_cast<std::int64_t>(std::time(nullptr)) - status.st_mtime;
}

void AgeLock(const Sandbox& sandbox) {
  const timespec hour_ago[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, sandbox.Path("mail/alice/lockfile").c_str(), hour_ago, 0), 0);
}

// A running session renews its lock's time, which another host reads as
// its sign of life: with a command once the last renewal is a refresh
// interval old (a third of LOCKSTALEAGE=3 here), not more often, while a
// message goes out to a slow client, and while that client reads nothing.
TEST(MailboxLockSession, ARunningSessionRenewsItsLocksTime) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox, "LOCKSTALEAGE=3\n");
  std::string body;
  while (body.size() < 3 * 1024 * 1024) body += "A line of a large message, sent slowly.\r\n";
  sandbox.Write("mail/alice/new/large", body);

  // The server on pipes of its own, so that the test reads its output at
  // the pace of a slow client: 16 KiB every 20 ms through a pipe that small.
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  (void)::fcntl(output[0], F_SETPIPE_SZ, 16384);
  const std::string root = sandbox.Root().string();
  const pid_t server = ::fork();
  if (server == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    if (::chdir(root.c_str()) != 0) ::_exit(126);
    ::execl(ORVENDAL_SANDBOX_SERVER, ORVENDAL_SANDBOX_SERVER, nullptr);
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  const UniqueFd to_server(input[1]);
  const UniqueFd from_server(output[0]);
  std::string received;
  const auto read_until = [&](std::string_view terminator) {
    char buffer[4096];
    ssize_t got = 1;
    while (!received.ends_with(terminator) && got > 0) {
      got = ::read(from_server.Get(), buffer, sizeof buffer);
      if (got > 0) received.append(buffer, static_cast<std::size_t>(got));
    }
  };
  const auto send = [&](std::string_view bytes) {
    ASSERT_EQ(::write(to_server.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };

  send(kAlicePassLogin);
  read_until(kAuthPassed);
  ASSERT_TRUE(received.ends_with(kAuthPassed)) << Visible(received);
  AgeLock(sandbox);
  send("NOOP\r\n");
  read_until("still here.\r\n");
  EXPECT_GE(LockAge(sandbox), 3599) << "renewed within the interval";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  send("NOOP\r\n");
  received.clear();
  read_until("still here.\r\n");
  EXPECT_LE(LockAge(sandbox), 1);

  // RETR: the lock is aged once the message is under way and found renewed
  // while it still goes out.
  send("RETR 1\r\n");
  received.clear();
  const auto started = std::chrono::steady_clock::now();
  bool aged = false;
  bool checked = false;
  char buffer[16384];
  while (!received.ends_with("\r\n.\r\n")) {
    const ssize_t got = ::read(from_server.Get(), buffer, sizeof buffer);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (!aged && elapsed > std::chrono::milliseconds(300)) {
      AgeLock(sandbox);
      aged = true;
    } else if (aged && !checked && elapsed > std::chrono::milliseconds(2000)) {
      ASSERT_LT(received.size(), body.size()) << "the message went out too fast to show the renewal";
      EXPECT_LE(LockAge(sandbox), 2);
      checked = true;
      // The client stops reading for 2.5 s: the session waits for it and
      // still renews the lock.
      AgeLock(sandbox);
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      EXPECT_LE(LockAge(sandbox), 2) << "renewed while the client read nothing";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(checked);
  EXPECT_TRUE(received.ends_with(body + ".\r\n")) << "the message arrived whole";
  send("QUIT\r\n");
  read_until("See you later!\r\n");
  int status = -1;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(sandbox.Exists("mail/alice/lockfile"));
}

}  // namespace
}  // namespace orvendal::testing
