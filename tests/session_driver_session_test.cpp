/*
 * Runs the server through its session life cycle: start-up with a peer name and a user table, the
 * greeting, the commands before login, the pauses and the process's own protection. Table-driven
 * tests compare a whole session's answers and log, while the timing tests talk to a live server
 * built with pauses and check the clock around each exchange. The last test starts the server by
 * hand with fork and exec, since it must change limits and account in between, and inspects it
 * through /proc while it waits for input. MakeApopTimestamp is also called directly, with fixed
 * times that a live greeting could not give.
 */
#include "session/session_driver.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "common/text_conversions.h"
#include "support/login_transcript.h"
#include "support/local_time.h"
#include "support/sandbox.h"
#include "support/session_expectations.h"
#include "support/simulated_host.h"

namespace orvendal::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The two lists differ in USER and SASL LOGIN PLAIN, which are offered only until a user has been
// named.
constexpr std::string_view kCapaBeforeUser =
    "+OK Capability list follows:\r\nUSER\r\nSASL LOGIN PLAIN\r\nTOP\r\nUIDL\r\nAUTH-RESP-CODE\r\n"
    "IMPLEMENTATION Orvendal v0.51\r\n.\r\n";
constexpr std::string_view kCapaAfterUser =
    "+OK Capability list follows:\r\nTOP\r\nUIDL\r\nAUTH-RESP-CODE\r\nIMPLEMENTATION Orvendal v0.51\r\n.\r\n";
constexpr std::string_view kInternalError =
    "-ERR [SYS/PERM] INTERNAL SERVER ERROR. Please come back later. Sorry.\r\n";
// REMOTE_HOST wins over REMOTE_ADDR, and an empty variable counts as unset. CR and LF in a host
// name are escaped, so it cannot start a log line of its own.
TEST(SessionDriver, LogsThePeerFromTheEnvironment) {
  const struct {
    Environment environment;
    std::string logged;
  } cases[] = {
      {{{"REMOTE_HOST", "client.example.org"}}, "Connection received from client.example.org."},
      {{{"REMOTE_ADDR", "192.0.2.7"}}, "Connection received from 192.0.2.7."},
      {{{"REMOTE_HOST", "client.example.org"}, {"REMOTE_ADDR", "192.0.2.7"}},
       "Connection received from client.example.org."},
      {{{"REMOTE_HOST", ""}, {"REMOTE_ADDR", "2001:db8::1"}}, "Connection received from 2001:db8::1."},
      {{{"REMOTE_HOST", ""}, {"REMOTE_ADDR", ""}}, "Connection received."},
      {{}, "Connection received."},
      {{{"REMOTE_HOST", "evil\r\n[1] forged"}}, "Connection received from evil\\x0d\\x0a[1] forged."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    ExpectSession("QUIT\r\n", kBye, {c.logged, kQuitLog}, {}, c.environment);
  }
}

TEST(SessionDriver, AnUnusableUserTableGetsOnlyTheInternalError) {
  const struct {
    const char* name;
    // Without a value no user file is written at all; an empty string writes an empty file, which
    // is logged differently.
    std::optional<std::string> users;
    std::string config;
    std::vector<std::string> log;
  } cases[] = {
      {"missing", std::nullopt, "", {kConnectedLog, "ERROR! Loading etc/orvendal.auth file failed!"}},
      {"empty", "", "", {kConnectedLog, "ERROR! No users found in the etc/orvendal.auth file!"}},
      {"an invalid entry", "alice secret\nbob\n", "",
       {kConnectedLog, "An invalid entry has been found in the etc/orvendal.auth file!"}},
      {"missing, log off", std::nullopt, "LOGLEVEL=0\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    sandbox.WriteConfig(std::string(Sandbox::kDefaultConfig) + c.config);
    if (c.users) sandbox.WriteUsers(*c.users);
    const ServerRun run = RunServer(sandbox, "CAPA\r\nQUIT\r\n");
    // The whole output is compared, greeting included: the error takes the greeting's place, and
    // neither CAPA nor QUIT is answered.
    EXPECT_EQ(run.output, kInternalError);
    EXPECT_EQ(sandbox.LogMessages(), c.log);
    ExpectCleanExit(run);
  }
}

// The serial counts days from 30 December 1899, with the time as a fraction of a day: 1 January
// 1900 is 2, and 18:00 on day 0 is 0.75. A whole serial has no decimal point, so midnight gives
// 46378 where noon gives 46378.5.
TEST(ApopTimestamp, IsThePidAndTheDaySerial) {
  const struct {
    long pid;
    std::tm time;
    std::string timestamp;
  } cases[] = {
      {42, LocalTime(2026, 12, 22, 12, 0, 0), "<42.46378.5@Orvendal>"},
      {42, LocalTime(2026, 12, 22, 6, 0, 0), "<42.46378.25@Orvendal>"},
      {42, LocalTime(2026, 12, 22, 0, 0, 0), "<42.46378@Orvendal>"},
      {7, LocalTime(1900, 1, 1, 0, 0, 0), "<7.2@Orvendal>"},
      {7, LocalTime(1899, 12, 30, 18, 0, 0), "<7.0.75@Orvendal>"},
      {7, LocalTime(2000, 3, 1, 0, 0, 0), "<7.36586@Orvendal>"},
      // Other times: the day plus hours / 24 + minutes / 1440 + seconds / 86400.
      {1, LocalTime(2024, 2, 29, 23, 59, 59),
       "<1." + RealToText(45351 + (23 / 24.0 + 59 / 1440.0 + 59 / 86400.0)) + "@Orvendal>"},
      {1, LocalTime(2026, 1, 1, 2, 38, 48),
       "<1." + RealToText(46023 + (2 / 24.0 + 38 / 1440.0 + 48 / 86400.0)) + "@Orvendal>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeApopTimestamp(c.pid, c.time), c.timestamp);
  }
}

TEST(SessionDriver, GreetsWithThePidAndTheLocalTimeSerial) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox);
  const std::time_t started = std::time(nullptr);
  const ServerRun run = RunServer(sandbox, "QUIT\r\n");
  const std::time_t ended = std::time(nullptr);
  ExpectCleanExit(run);

  static const std::regex greeting(R"(\+OK Welcome to this Orvendal server! <([0-9]+)\.([0-9.]+)@Orvendal>\r\n)");
  std::smatch match;
  // Without any LF, find returns npos and npos + 1 wraps to 0; the line is then empty and the
  // match below fails with the output shown.
  const std::string first_line = run.output.substr(0, run.output.find('\n') + 1);
  ASSERT_TRUE(std::regex_match(first_line, match, greeting)) << Visible(run.output);
  EXPECT_EQ(std::stol(match[1].str()), run.pid);
  // Two entries, because this session logs two messages: the connection and the QUIT.
  EXPECT_EQ(sandbox.LogPids(), (std::vector<long>{run.pid, run.pid}));
  // The serial is that of a second while the server ran.
  std::vector<std::string> possible;
  // The second in which the greeting was made is unknown, so each second from start to end is a
  // candidate. A run that crosses one second boundary has two.
  for (std::time_t t = started; t <= ended; ++t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    possible.push_back(RealToText(DateSerial(local)));
  }
  EXPECT_NE(std::find(possible.begin(), possible.end(), match[2].str()), possible.end())
      << "serial " << match[2].str() << " is not one of the run's seconds, e.g. " << possible.front();
  EXPECT_EQ(run.output.substr(first_line.size()), kBye);
}

TEST(SessionDriver, AnswersTheAuthorizationCommandsOfEachState) {
  const struct {
    const char* name;
    std::string input;
    std::string answers;
  } cases[] = {
      {"CAPA before a user", "CAPA\r\ncapa extra words\r\n", Joined({kCapaBeforeUser, kCapaBeforeUser})},
      {"CAPA after USER", "USER alice\r\nCapa\r\n", Joined({kTellMore, kCapaAfterUser})},
      {"LAST in both states", "LAST\r\nlast 1\r\nUSER alice\r\nLaSt\r\n",
       Joined({kLastAnswer, kLastAnswer, kTellMore, kLastAnswer})},
      {"other words before a user",
       "NOOP\r\nSTAT\r\nLIST\r\nRETR 1\r\nPASS secret\r\n\r\n USER alice\r\nUSER\talice\r\nUSER:alice\r\nQUIT\rx\r\n",
       Joined({kNope, kNope, kNope, kNope, kNope, kNope, kNope, kNope, kNope, kNope})},
      {"other words after USER", "user alice\r\nUSER bob\r\nAPOP alice x\r\nAUTH PLAIN\r\nNOOP\r\n\r\nSTAT\r\n",
       Joined({kTellMore, kNopeForPass, kNopeForPass, kNopeForPass, kNopeForPass, kNopeForPass, kNopeForPass})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log must show a close and no QUIT, which also proves that "QUIT\rx" was taken as an
    // unknown word.
    ExpectSession(c.input, c.answers, {kConnectedLog, kClosedLog});
  }
}

TEST(SessionDriver, QuitEndsTheSessionInEitherState) {
  const struct {
    const char* name;
    std::string input;
    std::string answers;
  } cases[] = {
      {"before a user", "quit\r\nCAPA\r\n", std::string(kBye)},
      {"with arguments", "QUIT now please\r\nCAPA\r\n", std::string(kBye)},
      {"after USER", "USER alice\r\nQuIt\r\nCAPA\r\n", Joined({kTellMore, kBye})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSession(c.input, c.answers, {kConnectedLog, kQuitLog});
  }
}

// With the pauses built in: requests sent before the greeting wait for it and
// are answered in order; the greeting comes no sooner than 500 ms after the
// start, and each answer no sooner than 250 ms after its request was read.
// Only lower bounds are checked: a busy machine may add to every delay.
TEST(SessionDriver, PausesBeforeTheGreetingAndBeforeEachAnswer) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox);
  const auto started = steady_clock::now();
  ServerProcess server(sandbox, {}, ServerBuild::kWithPauses);
  server.Send("CAPA\r\nUSER alice\r\n");

  // Responses arrive whole; a late reader may get several at once.
  std::string output = server.ReadUntil("\r\n");
  EXPECT_GE(steady_clock::now() - started, milliseconds(500));
  // Looks through what has already arrived before it reads again; a response that came together
  // with an earlier one would otherwise be waited for in vain.
  const auto await = [&](std::string_view response) {
    if (output.find(response) == std::string::npos) output += server.ReadUntil(response);
    return steady_clock::now() - started;
  };
  // Counted from the start: 500 ms for the greeting plus 250 ms for CAPA make 750, and another 250
  // for USER make 1000.
  EXPECT_GE(await(kCapaBeforeUser), milliseconds(750));
  EXPECT_GE(await(kTellMore), milliseconds(1000));
  EXPECT_EQ(AfterGreeting(output), Joined({kCapaBeforeUser, kTellMore})) << "early requests, answered in order";

  const auto asked = steady_clock::now();
  server.Send("LAST\r\n");
  EXPECT_EQ(server.ReadUntil("\r\n"), kLastAnswer);
  EXPECT_GE(steady_clock::now() - asked, milliseconds(250));

  const ServerRun run = server.Finish();
  EXPECT_EQ(AfterGreeting(run.output), Joined({kCapaBeforeUser, kTellMore, kLastAnswer}));
  EXPECT_EQ(sandbox.LogMessages(), (std::vector<std::string>{kConnectedLog, kClosedLog}));
  ExpectCleanExit(run);
}

// COMMANDPAUSE sets the wait before each answer after login; the greeting
// and login waits stay. The paused build is used: 300 ms is a lower bound on
// one answer, and ten answers without a pause take far less than the 1 s
// that ten default pauses would need.
TEST(SessionDriver, CommandPauseSetsTheWaitAfterLogin) {
  const std::string noop = "+OK Yup, still here.\r\n";
  // Starts a fresh server for each setting and returns the time from sending the commands to
  // reading the last answer. Checks in here have to be EXPECT: a failing ASSERT returns no value,
  // which does not compile in a lambda that returns a duration.
  const auto answer_time = [&](std::string_view setting, int commands) {
    Sandbox sandbox;
    PrepareLoginSandbox(sandbox, setting);
    const auto started = steady_clock::now();
    ServerProcess server(sandbox, {}, ServerBuild::kWithPauses);
    server.Send(kAlicePassLogin);
    std::string output = server.ReadUntil(kAuthPassed);
    // The login takes two answers, to USER and to PASS, so the bound is 500 + 2 * 250 = 1000 ms
    // whatever COMMANDPAUSE says.
    EXPECT_GE(steady_clock::now() - started, milliseconds(500 + 2 * 250)) << "login waits stay: " << setting;
    std::string requests;
    std::string answers;
    for (int i = 0; i < commands; ++i) {
      requests += "NOOP\r\n";
      answers += noop;
    }
    const auto asked = steady_clock::now();
    // All requests go out at once, so the elapsed time is made up of the server's waits and not of
    // round trips.
    server.Send(requests);
    const std::string answered = server.ReadUntil(answers);
    const auto elapsed = steady_clock::now() - asked;
    EXPECT_EQ(answered, answers) << setting;
    const ServerRun run = server.Finish();
    ExpectCleanExit(run);
    return elapsed;
  };
  EXPECT_GE(answer_time("COMMANDPAUSE=300\n", 1), milliseconds(300));
  EXPECT_GE(answer_time("", 2), milliseconds(2 * 100)) << "the default";
  // The one upper bound here: ten default pauses of 100 ms would already take the full second.
  EXPECT_LT(answer_time("COMMANDPAUSE=0\n", 10), milliseconds(10 * 100));
}

// The fields after the name on the line of /proc/PID/limits that starts with
// it; nothing when the file or the line cannot be read.
std::optional<std::vector<std::string>> ProcessLimit(pid_t pid, std::string_view name) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with(name)) continue;
    // The name itself contains blanks, so it is cut off before the rest is split; the padding
    // between the columns is skipped by >>.
    std::istringstream rest(line.substr(name.size()));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
  }
  return std::nullopt;
}

// A crash leaves no core that could hold the user table: whatever core limit
// it is started with, the server sets it to 0 and makes itself not dumpable
// at once, which shows from outside as the entries in its /proc folder owned
// by root although the process runs as another account (one that is dumpable
// has them owned by that account).
TEST(SessionDriver, TheServerWritesNoCoreAndIsNotDumpable) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting the server as another account needs root";
  constexpr uid_t kNobody = 65534;
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox);
  // The sandbox belongs to root, and the server is going to run as another account: it needs to
  // pass through the folders and read both files. The empty name stands for the sandbox root.
  for (const char* folder : {"", "etc"}) ASSERT_EQ(::chmod(sandbox.Path(folder).c_str(), 0755), 0);
  for (const char* file : {"etc/orvendal.conf", "etc/orvendal.auth"}) {
    ASSERT_EQ(::chmod(sandbox.Path(file).c_str(), 0644), 0);
  }
  const std::string server = ServerFor(sandbox, kNobody);
  const std::string root = sandbox.Root().string();
  int input[2];
  int output[2];
  // O_CLOEXEC keeps the original pipe ends out of the server; the dup2 copies on stdin and stdout
  // do not carry the flag. Otherwise the server would hold the write end of its own input and
  // would not see it end when the test closes input[1].
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit any_core{RLIM_INFINITY, RLIM_INFINITY};
    // Must come before the account change, because raising a hard limit needs root. Starting from
    // an unlimited core size makes sure that a 0 seen later was set by the server. Each failing
    // step in the child has its own exit status, 124 to 127.
    if (::setrlimit(RLIMIT_CORE, &any_core) != 0) ::_exit(124);
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    if (::chdir(root.c_str()) != 0) ::_exit(126);
    // The user ID goes last: after setuid the process may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(125);
    char* argv[] = {const_cast<char*>(server.c_str()), nullptr};
    ::execv(server.c_str(), argv);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(input[0]);
  ::close(output[1]);

  // The greeting shows that the server is past its start.
  std::string greeting;
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (greeting.find("\r\n") == std::string::npos && steady_clock::now() < deadline) {
    pollfd readable{output[0], POLLIN, 0};
    // Waits at most 100 ms at a time, so that the loop gets back to its deadline even when the
    // server stays silent.
    if (::poll(&readable, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t got = ::read(output[0], buffer, sizeof buffer);
    // 0 means that the server has closed its output, for instance by exiting early; the greeting
    // check below then fails at once.
    if (got <= 0) break;
    greeting.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_TRUE(greeting.starts_with("+OK Welcome")) << Visible(greeting);

  // The input is still open here, so the server is waiting for a request and its /proc entries can
  // be read.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  std::string uid_line;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) uid_line = line;
  }
  // The four numbers are the real, effective, saved and file system IDs. The ownership check below
  // depends on them: entries of a server that still ran as root would belong to root in any case.
  EXPECT_EQ(uid_line, "Uid:\t65534\t65534\t65534\t65534") << "the server does not run as nobody";
  // (The folder /proc/PID itself keeps the owner that runs the process.)
  for (const std::string& entry : {proc + "/status", proc + "/environ", proc + "/fd"}) {
    struct stat owner {};
    ASSERT_EQ(::stat(entry.c_str(), &owner), 0) << entry;
    EXPECT_EQ(owner.st_uid, 0u) << entry;
  }
  // The soft and the hard limit, then the unit. Both have to be 0, so the limit cannot be raised
  // again by this account.
  EXPECT_EQ(ProcessLimit(pid, "Max core file size"), (std::vector<std::string>{"0", "0", "bytes"}));

  ::close(input[1]);
  int wait_status = -1;
  const auto end_deadline = steady_clock::now() + std::chrono::seconds(10);
  pid_t waited = 0;
  // With WNOHANG, waitpid returns 0 while the server is running, so a server that ignores the end
  // of its input is killed after 10 seconds instead of blocking the test. In that case waited
  // stays 0 and the check on it fails.
  while ((waited = ::waitpid(pid, &wait_status, WNOHANG)) == 0 && steady_clock::now() < end_deadline) {
    ::usleep(2000);
  }
  if (waited != pid) KillAndReap(pid);
  ::close(output[0]);
  EXPECT_EQ(waited, pid) << "the server did not end";
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
}

}  // namespace
}  // namespace orvendal::testing
