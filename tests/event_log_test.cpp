#include "config/event_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/local_time.h"
#include "support/sandbox.h"
#include "support/tmpfs_mount.h"

namespace orvendal {
namespace {

using namespace std::string_literals;
using testing::LocalTime;
using testing::FillFileSystem;
using testing::Sandbox;
using testing::TmpfsMount;
using testing::Visible;

TEST(FormatLogLine, WritesTheFixedPrefixWithZeroPaddingAndEnglishMonths) {
  const struct {
    long pid;
    std::tm time;
    std::string message;
    std::string line;
  } cases[] = {
      {812, LocalTime(2026, 3, 7, 9, 5, 3), "Connection received.",
       "[812] 07 Mar 2026 09:05:03 > Connection received.\n"},
      {1, LocalTime(2024, 12, 5, 0, 7, 9), "x", "[1] 05 Dec 2024 00:07:09 > x\n"},
      {4194304, LocalTime(2025, 1, 31, 23, 59, 59), "", "[4194304] 31 Jan 2025 23:59:59 > \n"},
      {77, LocalTime(999, 2, 1, 12, 0, 0), "y", "[77] 01 Feb 0999 12:00:00 > y\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogLine(c.pid, c.time, c.message), c.line);
  }
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int month = 1; month <= 12; ++month) {
    EXPECT_EQ(FormatLogLine(5, LocalTime(2020, month, 10, 1, 2, 3), "m"),
              "[5] 10 "s + months[month - 1] + " 2020 01:02:03 > m\n");
  }
}

TEST(FormatLogLine, EscapesControlBytesOfTheMessageOnly) {
  const struct {
    std::string message;
    std::string written;
  } cases[] = {
      {"QUIT\rxyz", "QUIT\\x0dxyz"},
      {"two\nlines", "two\\x0alines"},
      {"\r\n[1] 01 Jan 2020 00:00:00 > forged", "\\x0d\\x0a[1] 01 Jan 2020 00:00:00 > forged"},
      {"tab\tstays", "tab\tstays"},
      {"\0"s, "\\x00"},
      {"\x01\x1b[31m\x1f", "\\x01\\x1b[31m\\x1f"},
      {"del\x7f", "del\\x7f"},
      {"\x80\xE9\xFF", "\x80\xE9\xFF"},
      {" !~\\x0d", " !~\\x0d"},  // a backslash stays as it is
  };
  const std::tm time = LocalTime(2026, 6, 1, 8, 0, 0);
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogLine(9, time, c.message), "[9] 01 Jun 2026 08:00:00 > " + c.written + "\n")
        << "message: " << Visible(c.message);
  }
}

Settings LogInto(const Sandbox& sandbox, int level) {
  Settings settings;
  settings.log_level = static_cast<std::int8_t>(level);
  settings.log_file = sandbox.Path(Sandbox::kLogFile).string();
  return settings;
}

TEST(WriteLog, AppendsOneStampedLinePerCall) {
  Sandbox sandbox;
  sandbox.Write(Sandbox::kLogFile, "[1] 01 Jan 2020 00:00:00 > earlier\n");
  const Settings settings = LogInto(sandbox, 1);
  const std::time_t before = std::time(nullptr);
  WriteLog(settings, "first");
  WriteLog(settings, "second\r");
  WriteLog(settings, "");
  const std::time_t after = std::time(nullptr);

  EXPECT_EQ(sandbox.LogMessages(), (std::vector<std::string>{"earlier", "first", "second\\x0d", ""}));
  EXPECT_EQ(sandbox.LogPids(), (std::vector<long>{1, ::getpid(), ::getpid(), ::getpid()}));
  // The stamp is the local time of the call.
  const std::string content = *sandbox.Read(Sandbox::kLogFile);
  const std::size_t start = content.find('\n') + 1;
  const std::string first_line = content.substr(start, content.find('\n', start) + 1 - start);
  bool matches_a_second = false;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    matches_a_second = matches_a_second || FormatLogLine(::getpid(), local, "first") == first_line;
  }
  EXPECT_TRUE(matches_a_second) << Visible(first_line);
}

TEST(WriteLog, WritesNothingWhenOffOrWhenTheFileCannotBeOpened) {
  Sandbox sandbox;
  for (int level : {0, -1, -128}) {
    WriteLog(LogInto(sandbox, level), "nothing");
    EXPECT_FALSE(sandbox.Exists(Sandbox::kLogFile)) << "LOGLEVEL " << level;
  }

  Settings in_missing_folder = LogInto(sandbox, 1);
  in_missing_folder.log_file = sandbox.Path("no/such/folder/orvendal.log").string();
  WriteLog(in_missing_folder, "lost");
  EXPECT_FALSE(sandbox.Exists("no"));

  Settings naming_a_folder = LogInto(sandbox, 1);
  naming_a_folder.log_file = sandbox.Path("log").string();
  WriteLog(naming_a_folder, "lost");
  EXPECT_TRUE(std::filesystem::is_directory(sandbox.Path("log")));
  EXPECT_TRUE(std::filesystem::is_empty(sandbox.Path("log")));
}

// A user who may write the log's folder plants a name there in place of the
// log: none of them makes a line land anywhere but in the log's own file.
TEST(WriteLog, NeverWritesThroughALinkPlantedAsTheLogsName) {
  const std::string table = "alice secret\n";
  struct Case {
    const char* label;
    std::function<void(const Sandbox&)> plant;
  };
  const std::vector<Case> cases = {
      {"a symbolic link to a file",
       [](const Sandbox& s) { std::filesystem::create_symlink("../etc/orvendal.auth", s.Path(Sandbox::kLogFile)); }},
      {"a symbolic link to a missing name",
       [](const Sandbox& s) { std::filesystem::create_symlink("../mail/bob/new/planted", s.Path(Sandbox::kLogFile)); }},
      {"a symbolic link to a link to a file",
       [](const Sandbox& s) {
         std::filesystem::create_symlink("../etc/orvendal.auth", s.Path("log/hop"));
         std::filesystem::create_symlink("hop", s.Path(Sandbox::kLogFile));
       }},
      {"a hard link to a file",
       [](const Sandbox& s) { std::filesystem::create_hard_link(s.Path("etc/orvendal.auth"), s.Path(Sandbox::kLogFile)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sandbox;
    sandbox.WriteUsers(table);
    sandbox.MakeMailbox("bob");
    c.plant(sandbox);
    WriteLog(LogInto(sandbox, 1), "Connection received.");
    EXPECT_EQ(sandbox.Read("etc/orvendal.auth"), table);
    EXPECT_FALSE(sandbox.Exists("mail/bob/new/planted"));
    EXPECT_TRUE(std::filesystem::is_empty(sandbox.Path("mail/bob/new")));
  }

  // A link on the way to the log's folder is the administrator's, and is
  // followed.
  Sandbox sandbox;
  std::filesystem::create_directory_symlink("log", sandbox.Path("log-link"));
  Settings through_folder_link = LogInto(sandbox, 1);
  through_folder_link.log_file = sandbox.Path("log-link/orvendal.log").string();
  WriteLog(through_folder_link, "kept");
  EXPECT_EQ(sandbox.LogMessages(), (std::vector<std::string>{"kept"}));
}

// Forks writers that each log their lines (the writer's letter, 'A' for
// the first, repeated to the given lengths, in turn) and waits for them all.
void RunWriters(const Settings& settings, int writers, int lines_each, const std::vector<std::size_t>& lengths) {
  std::vector<pid_t> pids;
  for (int writer = 0; writer < writers; ++writer) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      break;
    }
    if (pid == 0) {
      for (int line = 0; line < lines_each; ++line) {
        WriteLog(settings, std::string(lengths[line % lengths.size()], static_cast<char>('A' + writer)));
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (const pid_t pid : pids) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// Every line is one writer's letter repeated. The letter, not the PID,
// tells the writer: the PID is asked once per process, so a writer forked
// after the test asked logs the test's.
void ExpectWholeLinesOf(const Sandbox& sandbox, int writers) {
  const std::vector<std::string> messages = sandbox.LogMessages();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    ASSERT_FALSE(messages[i].empty()) << "line " << i;
    const char letter = messages[i].front();
    ASSERT_TRUE(letter >= 'A' && letter < 'A' + writers) << "line " << i << " starts with " << letter;
    EXPECT_EQ(messages[i], std::string(messages[i].size(), letter)) << "line " << i << " is torn";
  }
}

// Every writer's lines are there, whole and in the order it wrote them.
void ExpectEveryLineOfEachWriter(const Sandbox& sandbox, int writers, int lines_each,
                                 const std::vector<std::size_t>& lengths) {
  ExpectWholeLinesOf(sandbox, writers);
  const std::vector<std::string> messages = sandbox.LogMessages();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(writers * lines_each));
  std::map<char, std::vector<std::size_t>> lengths_of;
  for (const std::string& message : messages) lengths_of[message.front()].push_back(message.size());
  std::vector<std::size_t> expected;
  for (int line = 0; line < lines_each; ++line) expected.push_back(lengths[line % lengths.size()]);
  for (int writer = 0; writer < writers; ++writer) {
    const char letter = static_cast<char>('A' + writer);
    EXPECT_EQ(lengths_of[letter], expected) << "writer " << letter;
  }
}

TEST(WriteLog, ConcurrentWritersNeverMixTheirLines) {
  Sandbox sandbox;
  // Long lines make a torn write easy to see.
  RunWriters(LogInto(sandbox, 1), 6, 150, {3000});
  ExpectEveryLineOfEachWriter(sandbox, 6, 150, {3000});
}

TEST(WriteLog, ManyWritersOfLongAndShortLinesLoseNothing) {
  Sandbox sandbox;
  // Lines beyond a page and beyond a pipe's atomic size among short ones.
  const std::vector<std::size_t> lengths = {10, 5000, 70000, 300};
  RunWriters(LogInto(sandbox, 1), 24, 120, lengths);
  ExpectEveryLineOfEachWriter(sandbox, 24, 120, lengths);
}

// A process that holds the log's lock and never lets go delays a line only
// briefly, and the line is still written whole.
TEST(WriteLog, ALockHeldByAnotherProcessDoesNotStopTheLine) {
  Sandbox sandbox;
  const Settings settings = LogInto(sandbox, 1);
  WriteLog(settings, "before");
  const int holder = ::open(sandbox.Path(Sandbox::kLogFile).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  WriteLog(settings, "while locked");
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(holder);
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(sandbox.LogMessages(), (std::vector<std::string>{"before", "while locked"}));
}

// On a full file system a line that does not fit leaves no trace: the file
// is cut back to the end of the last whole line, and a line that fits later
// follows it directly.
TEST(WriteLog, ALineThatDoesNotFitOnTheDiskLeavesNoPartOfItself) {
  if (const auto reason = testing::WhyNoPrivateMounts()) GTEST_SKIP() << *reason;
  Sandbox sandbox;
  const TmpfsMount disk(sandbox.Path("log"), "size=16k");
  ASSERT_TRUE(disk.Mounted());
  const Settings settings = LogInto(sandbox, 1);
  WriteLog(settings, "first");
  FillFileSystem(sandbox.Path("log/filler"));

  // What is left of the log file's page takes a few of these and part of
  // the next.
  const std::string long_message(1000, 'L');
  for (int i = 0; i < 8; ++i) WriteLog(settings, long_message);
  WriteLog(settings, "short");
  std::vector<std::string> messages = sandbox.LogMessages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_LT(messages.size(), 10u) << "the disk was not full";
  EXPECT_EQ(messages.front(), "first");
  EXPECT_EQ(messages.back(), "short");
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) EXPECT_EQ(messages[i], long_message) << "line " << i;

  std::filesystem::remove(sandbox.Path("log/filler"));
  WriteLog(settings, long_message);
  const std::vector<std::string> after = sandbox.LogMessages();
  messages.push_back(long_message);
  EXPECT_EQ(after, messages);
}

// Many writers on a file system that fills up while they write: lines are
// lost, but every line that is there is whole.
TEST(WriteLog, WritersOnAFillingDiskLeaveOnlyWholeLines) {
  if (const auto reason = testing::WhyNoPrivateMounts()) GTEST_SKIP() << *reason;
  Sandbox sandbox;
  const TmpfsMount disk(sandbox.Path("log"), "size=64k");
  ASSERT_TRUE(disk.Mounted());
  RunWriters(LogInto(sandbox, 1), 16, 40, {700, 3000, 90, 5100});
  const std::vector<std::string> messages = sandbox.LogMessages();
  EXPECT_GT(messages.size(), 10u);
  EXPECT_LT(messages.size(), 16u * 40u) << "the disk did not fill";
  ExpectWholeLinesOf(sandbox, 16);
}

}  // namespace
}  // namespace orvendal
