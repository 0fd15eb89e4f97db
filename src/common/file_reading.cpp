#include "common/file_reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace orvendal {

std::optional<std::string> ReadSmallFile(std::string_view path) {
  const std::string terminated(path);
  UniqueFd fd(::open(terminated.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
    if (got > 0) {
      content.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return content;
    } else if (errno != EINTR) {
      return std::nullopt;  // a folder, or a read error
    }
  }
}

}  // namespace orvendal
