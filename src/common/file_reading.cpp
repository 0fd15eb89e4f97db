#include "common/file_reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace orvendal {
namespace {

// Reads until the end of the input, for what fstat cannot size (a FIFO, a
// character device).
std::optional<std::string> ReadToEnd(int fd) {
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      content.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return content;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

}  // namespace

std::optional<std::string> ReadSmallFile(std::string_view path) {
  const std::string terminated(path);
  UniqueFd fd(::open(terminated.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0 || S_ISDIR(status.st_mode)) return std::nullopt;
  if (!S_ISREG(status.st_mode)) return ReadToEnd(fd.Get());

  // A regular file ends at the size it had when it was opened: one buffer of
  // that size, usually filled by one read, and no read to find the end.
  std::string content(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t got = ::read(fd.Get(), content.data() + filled, content.size() - filled);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;  // it shrank meanwhile
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  content.resize(filled);
  return content;
}

}  // namespace orvendal
