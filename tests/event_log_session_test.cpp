#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/login_transcript.h"
#include "support/mailbox_session.h"
#include "support/sandbox.h"
#include "support/session_expectations.h"
#include "support/tmpfs_mount.h"

namespace orvendal::testing {
namespace {

using std::chrono::seconds;

// alice's mailbox holds one message; the session reads it and signs off.
constexpr std::string_view kRequests = "USER alice\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nQUIT\r\n";
constexpr std::string_view kAnswers =
    "+OK Tell me more.\r\n+OK Authentication passed.\r\n+OK 1 6\r\n"
    "+OK Here comes your message...\r\nhello\r\n.\r\n+OK See you later!\r\n";

// Runs the session with the given LOGFILE and checks that it was served in
// full, quickly, whatever became of the log.
void ExpectServedWithLogAt(const Sandbox& sandbox, std::string_view log_file) {
  PrepareLoginSandbox(sandbox, "LOGFILE=" + std::string(log_file) + "\n");
  WriteMessages(sandbox, {"hello\n"});
  ServerProcess server(sandbox);
  server.Send(kRequests);
  const ServerRun run = server.Finish(seconds(5));
  ExpectCleanExit(run);
  EXPECT_EQ(AfterGreeting(run.output), kAnswers) << Visible(run.output);
  EXPECT_FALSE(sandbox.Exists("mail/alice/lockfile"));
}

TEST(LogWritingSession, AFifoWithoutReaderLosesTheLinesNotTheSession) {
  Sandbox sandbox;
  ASSERT_EQ(::mkfifo(sandbox.Path("log/fifo").c_str(), 0600), 0);
  ExpectServedWithLogAt(sandbox, "log/fifo");
}

TEST(LogWritingSession, AFullFifoLosesTheLinesNotTheSession) {
  Sandbox sandbox;
  const std::string fifo = sandbox.Path("log/fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader that holds the FIFO open and never reads until the end.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::size_t filled = 0;
  while (::write(writer, "f", 1) == 1) ++filled;
  ::close(writer);

  ExpectServedWithLogAt(sandbox, "log/fifo");

  // Nothing reached the reader but the filler: no line went in, not even
  // a part of one.
  std::string drained;
  char buffer[65536];
  for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) drained.append(buffer, got);
  ::close(reader);
  EXPECT_EQ(drained, std::string(filled, 'f'));
}

// A local user who may write the log's folder links the log's name to the
// user table, or to a new message in bob's mailbox: the session is served
// in full and the link's target is neither written nor made. Followed, the
// first log line would read in the table as a user "[pid]" with a password.
TEST(LogWritingSession, ALinkPlantedAsTheLogsNameIsNotWrittenToAndTheSessionIsServed) {
  for (const char* target : {"../etc/orvendal.auth", "../mail/bob/new/planted"}) {
    SCOPED_TRACE(target);
    Sandbox sandbox;
    std::filesystem::create_symlink(target, sandbox.Path(Sandbox::kLogFile));
    ExpectServedWithLogAt(sandbox, Sandbox::kLogFile);
    EXPECT_EQ(sandbox.Read("etc/orvendal.auth"), std::string(kLoginUsers));
    EXPECT_TRUE(std::filesystem::is_empty(sandbox.Path("mail/bob/new")));
    EXPECT_TRUE(std::filesystem::is_symlink(sandbox.Path(Sandbox::kLogFile)));
  }
}

// The log's file system is full: the session is served, and the log holds
// whole lines only; once there is room again the next session's lines are
// all there after them.
TEST(LogWritingSession, AFullLogDiskLeavesWholeLinesAndTheSessionsServed) {
  if (const auto reason = WhyNoPrivateMounts()) GTEST_SKIP() << *reason;
  Sandbox sandbox;
  const TmpfsMount disk(sandbox.Path("log"), "size=8k");
  ASSERT_TRUE(disk.Mounted());
  // An earlier line leaves less than a hundred bytes of the log's page.
  const std::string earlier = std::string(3970, 'x');
  sandbox.Write(Sandbox::kLogFile, "[1] 01 Jan 2026 00:00:00 > " + earlier + "\n");
  FillFileSystem(sandbox.Path("log/filler"));

  ExpectServedWithLogAt(sandbox, Sandbox::kLogFile);
  const std::vector<std::string> after_full = sandbox.LogMessages();  // fails on a torn line
  ASSERT_GE(after_full.size(), 1u);
  EXPECT_EQ(after_full.front(), earlier);
  EXPECT_LT(after_full.size(), 4u) << "the disk was not full";

  std::filesystem::remove(sandbox.Path("log/filler"));
  ExpectServedWithLogAt(sandbox, Sandbox::kLogFile);
  std::vector<std::string> expected = after_full;
  for (const char* line : {"Connection received.", "Successfull (clear-text) authentication for user alice",
                           "Quit command received."}) {
    expected.emplace_back(line);
  }
  EXPECT_EQ(sandbox.LogMessages(), expected);
}

}  // namespace
}  // namespace orvendal::testing
