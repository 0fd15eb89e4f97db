#include "common/line_reading.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/input_wait.h"

namespace orvendal {

std::string_view TextLines::ReadLine() {
  const std::size_t lf = rest_.find('\n');
  std::string_view line = rest_.substr(0, lf);
  // A final LF leaves nothing behind, so "a\n" is one line, while "a\n\n" is two.
  rest_ = lf == std::string_view::npos ? std::string_view{} : rest_.substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

FdLineReader::FdLineReader(int fd) : fd_(fd) {
  struct stat status {};
  // For other descriptors the size stays unset, and AtEndOfFile depends on end_seen_ alone.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    size_at_open_ = static_cast<std::uint64_t>(status.st_size);
  }
}

bool FdLineReader::Fill(std::optional<Clock::time_point> until) {
  if (end_seen_) return false;
  for (;;) {
    const bool held = source_ != nullptr && source_->HasBuffered();
    if (until && !held && !WaitForInput(fd_, *until)) {
      timed_out_ = true;
      end_seen_ = true;
      return false;
    }
    const long got = source_ != nullptr ? source_->Read(buffer_, sizeof buffer_) : ::read(fd_, buffer_, sizeof buffer_);
    if (got > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
      if (wait_limit_) filled_at_ = Clock::now();
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor handed over in non-blocking mode: wait for the bytes
      // instead of mistaking "none yet" for the end of the input.
      if (until) continue;
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, -1) >= 0 || errno == EINTR) continue;
    }
    // End of input, or a read error that ends it all the same.
    end_seen_ = true;
    return false;
  }
}

std::optional<FdLineReader::Clock::time_point> FdLineReader::WaitDeadline(
    std::optional<Clock::time_point> line_deadline) const {
  std::optional<Clock::time_point> until = line_deadline;
  if (!until && wait_limit_) until = Clock::now() + *wait_limit_;
  if (deadline_ && (!until || *deadline_ < *until)) until = deadline_;
  return until;
}

std::optional<std::uint64_t> FdLineReader::ReadLine(std::string& line, std::size_t keep_at_most) {
  line.clear();
  const bool timed = wait_limit_ || deadline_;
  const Clock::time_point started = timed ? Clock::now() : Clock::time_point{};
  if (deadline_ && started >= *deadline_) {
    timed_out_ = true;
    end_seen_ = true;
    return std::nullopt;
  }
  std::optional<Clock::time_point> line_deadline;  // once the line's first byte is in
  std::uint64_t length = 0;
  bool any_byte = false;
  bool ends_with_cr = false;
  for (;;) {
    if (begin_ == end_ && !Fill(timed ? WaitDeadline(line_deadline) : std::nullopt)) break;
    if (!any_byte && wait_limit_) line_deadline = std::max(started, filled_at_) + *wait_limit_;
    any_byte = true;
    const char* start = buffer_ + begin_;
    const std::size_t available = end_ - begin_;
    const auto* lf = static_cast<const char*>(std::memchr(start, '\n', available));
    const std::size_t chunk = lf != nullptr ? static_cast<std::size_t>(lf - start) : available;
    if (line.size() < keep_at_most) {
      line.append(start, std::min(chunk, keep_at_most - line.size()));
    }
    if (chunk > 0) ends_with_cr = start[chunk - 1] == '\r';
    length += chunk;
    const std::size_t taken = lf != nullptr ? chunk + 1 : chunk;
    begin_ += taken;
    consumed_ += taken;
    if (lf != nullptr) break;
  }
  if (!any_byte) return std::nullopt;
  if (ends_with_cr) {
    if (length <= keep_at_most) line.pop_back();
    --length;
  }
  return length;
}

std::string FdLineReader::ReadLine() {
  std::string line;
  (void)ReadLine(line, std::numeric_limits<std::size_t>::max());
  return line;
}

bool FdLineReader::AtEndOfFile() const {
  if (size_at_open_ && consumed_ >= *size_at_open_) return true;
  return end_seen_ && begin_ == end_;
}

}  // namespace orvendal
