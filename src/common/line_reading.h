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

// A source of bytes that stands between a descriptor and its reader (TLS):
// Read works as read(2) on a non-blocking descriptor, and bytes it holds
// decoded already are not seen by a poll on the descriptor.
class ByteInput {
 public:
  virtual ~ByteInput() = default;
  virtual long Read(char* into, std::size_t size) = 0;
  [[nodiscard]] virtual bool HasBuffered() const = 0;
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

  // From now on a line's first byte must come within the limit of the read's
  // start, and the line must be whole within the limit of its first byte
  // (which counts from the read's start when it came earlier); a wait beyond
  // that ends the input, and TimedOut() tells it from a true end.
  void SetWaitLimit(std::chrono::milliseconds limit) { wait_limit_ = limit; }
  // Besides, from the deadline on (none: no deadline) the input counts as
  // ended in the same way, even with bytes still in the buffer.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
  [[nodiscard]] bool TimedOut() const { return timed_out_; }

  // From now on the bytes come through the source, which reads the
  // descriptor itself (none: straight from the descriptor).
  void SetSource(ByteInput* source) { source_ = source; }
  // Drops whatever is read and not yet handed out: bytes that came before
  // the source took over are never taken for its bytes.
  void DiscardBuffered() { begin_ = end_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Reads more input, waiting until the deadline at most (none: for ever).
  bool Fill(std::optional<Clock::time_point> until);
  // How long the next wait of a line may last: until line_deadline once the
  // line has begun, and never past deadline_.
  [[nodiscard]] std::optional<Clock::time_point> WaitDeadline(std::optional<Clock::time_point> line_deadline) const;

  int fd_;
  ByteInput* source_ = nullptr;
  std::optional<std::uint64_t> size_at_open_;
  std::uint64_t consumed_ = 0;
  bool end_seen_ = false;
  std::optional<std::chrono::milliseconds> wait_limit_;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point filled_at_;  // of the last read, while a wait limit is set
  bool timed_out_ = false;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  char buffer_[kBufferSize];
};

}  // namespace orvendal
