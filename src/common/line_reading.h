#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvendal {

// The line rule shared by every reader: a line runs up to the next LF, which
// is removed together with one CR directly before it; a last line without LF
// is a line too, less one CR at its very end. Every other byte, CR and NUL
// included, stays in the line.

// Lines of a text that is already in memory (configuration file, user table).
class TextLines {
 public:
  explicit TextLines(std::string_view text) : rest_(text) {}

  // The next line; the empty text at the end of the input.
  std::string_view ReadLine();
  [[nodiscard]] bool AtEndOfFile() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Lines read from a descriptor through a fixed buffer. A line is never held
// whole: the caller says how many of its bytes to keep and learns its length.
class FdLineReader {
 public:
  static constexpr std::size_t kBufferSize = 16 * 1024;

  // For a regular file the size at this moment bounds AtEndOfFile.
  explicit FdLineReader(int fd);

  // Reads the next line, keeps at most keep_at_most of its first bytes in
  // line and returns the line's full length. Returns nothing when the input
  // ended before the first byte of a line.
  std::optional<std::uint64_t> ReadLine(std::string& line, std::size_t keep_at_most);

  // The next line whole; the empty text at the end of the input.
  std::string ReadLine();

  // True once the bytes handed out reach the size the file had when the
  // reader was made, or a read has met the end of the input.
  [[nodiscard]] bool AtEndOfFile() const;

  // From now on a wait for more input that lasts longer than the limit ends
  // the input, and TimedOut() tells it from a true end.
  void SetWaitLimit(std::chrono::milliseconds limit) { wait_limit_ = limit; }
  [[nodiscard]] bool TimedOut() const { return timed_out_; }

 private:
  bool Fill();

  int fd_;
  std::optional<std::uint64_t> size_at_open_;
  std::uint64_t consumed_ = 0;
  bool end_seen_ = false;
  std::optional<std::chrono::milliseconds> wait_limit_;
  bool timed_out_ = false;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  char buffer_[kBufferSize];
};

}  // namespace orvendal
