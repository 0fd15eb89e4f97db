#include "common/line_reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "support/sandbox.h"

namespace orvendal {
namespace {

using testing::Visible;

struct LineCase {
  std::string name;
  std::string input;
  std::vector<std::string> lines;
};

// The line rule, and the reader's buffer edges: a CR LF split across two
// fills, and a line longer than the buffer.
std::vector<LineCase> LineCases() {
  // After kBufferSize - 1 bytes the CR takes the last place of a full buffer, and the LF is the
  // first byte of the next fill.
  const std::string before_edge(FdLineReader::kBufferSize - 1, 'x');
  const std::string longer_than_buffer(3 * FdLineReader::kBufferSize + 7, 'y');
  using namespace std::string_literals;
  return {
      {"crlf and lf", "USER alice\r\nUSER alice\n", {"USER alice", "USER alice"}},
      {"lone cr stays", "a\rb\r\n", {"a\rb"}},
      {"only the cr before lf goes", "a\r\r\n", {"a\r"}},
      {"nul stays", "a\0b\n"s, {"a\0b"s}},
      {"last line without lf", "one\ntwo", {"one", "two"}},
      {"cr at the very end dropped", "one\ntwo\r", {"one", "two"}},
      {"cr alone at the end", "\r", {""}},
      {"empty lines", "\n\r\n\n", {"", "", ""}},
      {"no empty line after a final lf", "a\n", {"a"}},
      {"empty input", "", {}},
      {"high bytes stay", "\xE9\xFF\x80\n", {"\xE9\xFF\x80"}},
      {"cr lf across the buffer edge", before_edge + "\r\nz", {before_edge, "z"}},
      {"line longer than the buffer", longer_than_buffer + "\r\nend\n", {longer_than_buffer, "end"}},
  };
}

// Every line until AtEndOfFile, as a reader of files loops.
template <typename Reader>
std::vector<std::string> LinesUntilEnd(Reader& reader) {
  std::vector<std::string> lines;
  // The guard ends the loop after 100 lines, so a reader that misses its end fails the comparison
  // instead of hanging the test.
  for (int guard = 0; !reader.AtEndOfFile() && guard < 100; ++guard) lines.emplace_back(reader.ReadLine());
  return lines;
}

UniqueFd RegularFileWith(const testing::Sandbox& sandbox, const std::string& content) {
  sandbox.Write("input", content);
  return UniqueFd(::open(sandbox.Path("input").c_str(), O_RDONLY | O_CLOEXEC));
}

// A pipe whose writer sends the content from another thread and then closes.
struct FedPipe {
  explicit FedPipe(std::string content, std::chrono::milliseconds delay = {}, bool non_blocking = false) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end.Reset(ends[0]);
    // The flag applies to the read end alone; the writer still blocks when the pipe is full.
    if (non_blocking) ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    writer = std::thread([fd = ends[1], content = std::move(content), delay] {
      std::this_thread::sleep_for(delay);
      std::string_view rest(content);
      while (!rest.empty()) {
        // A write may take only part of the text, so the loop drops what was taken and sends the
        // rest.
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(written));
      }
      ::close(fd);
    });
  }
  // The join runs while read_end is still open. Content larger than the pipe holds must be read by
  // the test, or the writer stays blocked and the join waits with it.
  ~FedPipe() { writer.join(); }

  UniqueFd read_end;
  std::thread writer;
};

TEST(LineReading, SplitsLinesAlikeInMemoryInFilesAndInPipes) {
  testing::Sandbox sandbox;
  for (const LineCase& c : LineCases()) {
    SCOPED_TRACE(c.name);

    TextLines text(c.input);
    EXPECT_EQ(LinesUntilEnd(text), c.lines);

    const UniqueFd file = RegularFileWith(sandbox, c.input);
    ASSERT_TRUE(file.Valid());
    FdLineReader file_reader(file.Get());
    EXPECT_EQ(LinesUntilEnd(file_reader), c.lines);

    // A pipe has no size, so its end shows only when a read meets it: read
    // until ReadLine reports that no line began.
    FedPipe pipe(c.input);
    FdLineReader pipe_reader(pipe.read_end.Get());
    std::vector<std::string> lines;
    // The loop below tests whether a length was returned, not its value, so an empty line of
    // length 0 is collected and does not end it.
    std::string line;
    while (lines.size() < 100 && pipe_reader.ReadLine(line, std::string::npos)) lines.push_back(line);
    EXPECT_EQ(lines, c.lines);
    EXPECT_TRUE(pipe_reader.AtEndOfFile());
    EXPECT_EQ(pipe_reader.ReadLine(), "") << "every read after the end gives the empty text";
  }
}

TEST(LineReading, AtEndOfFileFollowsTheSizeAtOpen) {
  testing::Sandbox sandbox;
  const UniqueFd file = RegularFileWith(sandbox, "a\nb\n");
  FdLineReader reader(file.Get());
  EXPECT_FALSE(reader.AtEndOfFile());
  EXPECT_EQ(reader.ReadLine(), "a");
  EXPECT_FALSE(reader.AtEndOfFile());
  // Bytes appended after opening are not waited for.
  const UniqueFd appender(::open(sandbox.Path("input").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_EQ(::write(appender.Get(), "late\n", 5), 5);
  // The file held 4 bytes before the append. Reading "b" uses them up, so the end is reported
  // although the file now holds 9.
  EXPECT_EQ(reader.ReadLine(), "b");
  EXPECT_TRUE(reader.AtEndOfFile());

  const UniqueFd empty = RegularFileWith(sandbox, "");
  EXPECT_TRUE(FdLineReader(empty.Get()).AtEndOfFile());
}

TEST(LineReading, KeepsAtMostTheAskedBytesAndCountsTheRest) {
  // The length counts the whole line without its line end, even past the kept bytes. "abcdefgh"
  // with a bound of 5 keeps "abcde" and counts 8; in "abcde\r\n" the CR lies beyond the bound and
  // still must not be counted.
  const struct {
    std::string name;
    std::string input;
    std::size_t keep;
    std::string kept;
    std::uint64_t length;
  } cases[] = {
      {"shorter than the bound", "abc\r\n", 5, "abc", 3},
      {"exactly the bound", "abcde\n", 5, "abcde", 5},
      {"cut at the bound", "abcdefgh\n", 5, "abcde", 8},
      {"cr inside the kept part", "abcd\r\n", 5, "abcd", 4},
      {"cr just beyond the kept part", "abcde\r\n", 5, "abcde", 5},
      {"cr far beyond the kept part", "abcdefg\r\n", 5, "abcde", 7},
      {"cr kept but not at the end", "ab\rcdefg\n", 5, "ab\rcd", 8},
      {"last line without lf, cut", "abcdefg\r", 5, "abcde", 7},
      {"empty line", "\r\n", 5, "", 0},
      {"keep nothing", "abc\n", 0, "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FedPipe pipe(c.input);
    FdLineReader reader(pipe.read_end.Get());
    // Old text in the string shows that ReadLine replaces it, also when nothing is kept.
    std::string line = "left over";
    const std::optional<std::uint64_t> length = reader.ReadLine(line, c.keep);
    ASSERT_TRUE(length.has_value());
    EXPECT_EQ(*length, c.length);
    EXPECT_EQ(line, c.kept) << Visible(line);
    EXPECT_FALSE(reader.ReadLine(line, c.keep).has_value()) << "no further line";
    EXPECT_EQ(line, "");
  }
}

TEST(LineReading, CountsALongLineInFixedMemory) {
  // Eight megabytes with a CR just before the LF, kept to ten bytes.
  std::string input(8u << 20, 'z');
  input += "\r\nnext\n";
  FedPipe pipe(input);
  FdLineReader reader(pipe.read_end.Get());
  std::string line;
  EXPECT_EQ(reader.ReadLine(line, 10), std::optional<std::uint64_t>(8u << 20));
  EXPECT_EQ(line, std::string(10, 'z'));
  // The limit is looser than 10 because a string may reserve more than it holds.
  EXPECT_LE(line.capacity(), 64u) << "only the kept bytes were ever held";
  EXPECT_EQ(reader.ReadLine(line, 10), std::optional<std::uint64_t>(4));
  EXPECT_EQ(line, "next");
}

TEST(LineReading, WaitsOnANonBlockingDescriptorInsteadOfEnding) {
  // The delay makes it likely that the first read finds the pipe empty with its writer still open,
  // which is not the end of the input.
  FedPipe pipe("late line\n", std::chrono::milliseconds(50), /*non_blocking=*/true);
  FdLineReader reader(pipe.read_end.Get());
  std::string line;
  EXPECT_EQ(reader.ReadLine(line, 100), std::optional<std::uint64_t>(9));
  EXPECT_EQ(line, "late line");
  EXPECT_FALSE(reader.ReadLine(line, 100).has_value());
}

// A pipe whose writer sends each piece at its time after the start, then
// closes.
struct TimedPipe {
  struct Piece {
    std::chrono::milliseconds at;
    std::string bytes;
  };
  explicit TimedPipe(std::vector<Piece> pieces) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end.Reset(ends[0]);
    writer = std::thread([fd = ends[1], pieces = std::move(pieces), start = start] {
      for (const Piece& piece : pieces) {
        std::this_thread::sleep_until(start + piece.at);
        if (::write(fd, piece.bytes.data(), piece.bytes.size()) != static_cast<ssize_t>(piece.bytes.size())) break;
      }
      ::close(fd);
    });
  }
  ~TimedPipe() { writer.join(); }

  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  UniqueFd read_end;
  std::thread writer;
};

// The wait limit holds for a whole line from its first byte, not for each
// wait: a line sent a byte at a time ends the input once the limit has passed
// since its first byte, cut short.
TEST(LineReading, ALineMustBeWholeWithinTheWaitLimitOfItsFirstByte) {
  using std::chrono::milliseconds;
  std::vector<TimedPipe::Piece> drip;
  for (int i = 0; i < 10; ++i) drip.push_back({milliseconds(200 * i), "x"});
  TimedPipe pipe(drip);
  FdLineReader reader(pipe.read_end.Get());
  reader.SetWaitLimit(milliseconds(500));
  std::string line;
  const std::optional<std::uint64_t> length = reader.ReadLine(line, 100);
  const auto elapsed = std::chrono::steady_clock::now() - pipe.start;
  EXPECT_TRUE(reader.TimedOut());
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(line, std::string(*length, 'x'));
  EXPECT_GE(*length, 2u);
  EXPECT_LE(*length, 4u);
  EXPECT_GE(elapsed, milliseconds(450));
  EXPECT_LT(elapsed, milliseconds(1500));
  EXPECT_FALSE(reader.ReadLine(line, 100).has_value());
}

// A line whose first bytes came with the line before it counts from the read
// that asks for it, not from their arrival: a reader that was busy for longer
// than the limit meanwhile does not cut it short.
TEST(LineReading, ALineBegunInTheBufferCountsFromItsRead) {
  using std::chrono::milliseconds;
  TimedPipe pipe({{milliseconds(0), "first\nsec"}, {milliseconds(1500), "ond\n"}});
  FdLineReader reader(pipe.read_end.Get());
  reader.SetWaitLimit(milliseconds(1000));
  std::string line;
  EXPECT_EQ(reader.ReadLine(line, 100), std::optional<std::uint64_t>(5));
  EXPECT_EQ(line, "first");
  std::this_thread::sleep_until(pipe.start + milliseconds(1200));
  EXPECT_EQ(reader.ReadLine(line, 100), std::optional<std::uint64_t>(6));
  EXPECT_EQ(line, "second");
  EXPECT_FALSE(reader.TimedOut());
}

// Past the deadline the input counts as ended, lines still in the buffer
// included; before it, lines are read as usual.
TEST(LineReading, EndsAtTheDeadlineEvenWithLinesInTheBuffer) {
  using std::chrono::milliseconds;
  TimedPipe pipe({{milliseconds(0), "a\nb\n"}, {milliseconds(800), "c\n"}});
  FdLineReader reader(pipe.read_end.Get());
  reader.SetDeadline(pipe.start + milliseconds(300));
  std::string line;
  EXPECT_EQ(reader.ReadLine(line, 100), std::optional<std::uint64_t>(1));
  EXPECT_EQ(line, "a");
  std::this_thread::sleep_until(pipe.start + milliseconds(400));
  EXPECT_FALSE(reader.ReadLine(line, 100).has_value());
  EXPECT_TRUE(reader.TimedOut());
}

}  // namespace
}  // namespace orvendal
