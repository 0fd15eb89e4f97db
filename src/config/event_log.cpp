#include "config/event_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/process_id.h"
#include "common/unique_fd.h"

namespace orvendal {
namespace {

// How long a writer waits for the log file's lock before it writes without
// it, and how often it asks meanwhile. Writers hold it for one write.
constexpr std::chrono::milliseconds kLogLockWait{200};
constexpr timespec kLogLockRetry{0, 1'000'000};

constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Takes an exclusive flock on the log file when it can be had within
// kLogLockWait; writers that share the file take it for their one write
// each, and closing the descriptor (never shared) releases it. A lock that
// someone holds longer, or a file system without flock, does not stop the
// line: it is then written without the lock.
void LockLogFile(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kLogLockWait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    ::nanosleep(&kLogLockRetry, nullptr);
  }
}

// Writes the whole line or, if the file system takes only part of it, cuts
// the file back to where the line began, so that no torn line is left for
// the next one to run on after. Appending leaves the file offset at the end
// of the bytes just written, so where the line began is only asked for
// when a write fell short. A FIFO needs no test of its type first: a pipe
// takes a line of up to PIPE_BUF bytes whole or refuses it, and has no
// offset that could cut it back.
void AppendWholeLine(int fd, std::string_view line) {
  LockLogFile(fd);
  std::size_t written_total = 0;
  while (written_total < line.size()) {
    const ssize_t written = ::write(fd, line.data() + written_total, line.size() - written_total);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written_total == 0) return;
      const off_t end = ::lseek(fd, 0, SEEK_CUR);
      if (end < static_cast<off_t>(written_total)) return;
      while (::ftruncate(fd, end - static_cast<off_t>(written_total)) != 0 && errno == EINTR) {
      }
      return;
    }
    written_total += static_cast<std::size_t>(written);
  }
}

// Whether what the log's name opened may take a line: a regular file that
// has no other name, or a FIFO. Anything else (a device, or a file that a
// hard link made the log's name, as a user who may write the log's folder
// can plant where fs.protected_hardlinks is off) is left untouched. A FIFO
// is no way into a file: its lines reach only whoever reads it.
bool TakesLogLines(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  if (S_ISFIFO(status.st_mode)) return true;
  return S_ISREG(status.st_mode) && status.st_nlink <= 1;
}

}  // namespace

void AppendLogLine(const std::string& log_file, std::string_view line) {
  // O_NONBLOCK: a FIFO without a reader fails to open, and a full one
  // refuses the write, instead of holding the session. O_NOFOLLOW: a
  // symbolic link by the log's name is never followed, so that nobody who
  // may write the log's folder can point the log at another file, or have
  // it create one elsewhere; such a log loses its lines.
  UniqueFd fd(::open(log_file.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd && TakesLogLines(fd.Get())) AppendWholeLine(fd.Get(), line);  // the close releases the lock
}

std::string EscapeLogText(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(message.size());
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string FormatLogLine(long pid, const std::tm& local_time, std::string_view message) {
  const int month = local_time.tm_mon >= 0 && local_time.tm_mon < 12 ? local_time.tm_mon : 0;
  char prefix[96];
  const int length = std::snprintf(prefix, sizeof prefix, "[%ld] %02d %s %04d %02d:%02d:%02d > ", pid,
                                   local_time.tm_mday, kMonthNames[month], local_time.tm_year + 1900,
                                   local_time.tm_hour, local_time.tm_min, local_time.tm_sec);
  std::string line(prefix, length > 0 ? static_cast<std::size_t>(length) : 0);
  line += EscapeLogText(message);
  line += '\n';
  return line;
}

void WriteLog(const Settings& settings, std::string_view message) {
  if (settings.log_level <= 0) return;
  const std::time_t now = std::time(nullptr);
  std::tm local_time{};
  ::localtime_r(&now, &local_time);
  AppendLogLine(settings.log_file, FormatLogLine(ProcessId(), local_time, message));
}

}  // namespace orvendal
