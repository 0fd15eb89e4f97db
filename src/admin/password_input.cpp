#include "admin/password_input.h"

#include <termios.h>
#include <unistd.h>

#include <string_view>

#include "common/line_reading.h"

namespace orvendal {
namespace {

void Say(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Echo stays off while this lives; the terminal's settings come back after.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) (void)::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

std::optional<std::string> ReadOneLine(FdLineReader& reader) {
  if (reader.AtEndOfFile()) return std::nullopt;
  std::string line = reader.ReadLine();
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace

std::optional<std::string> ReadNewPassword(int input_fd, int prompt_fd) {
  FdLineReader reader(input_fd);
  if (::isatty(input_fd) == 0) return ReadOneLine(reader);
  const EchoOff quiet(input_fd);
  Say(prompt_fd, "Password: ");
  const std::optional<std::string> first = ReadOneLine(reader);
  if (!first) return std::nullopt;
  Say(prompt_fd, "Again: ");
  const std::optional<std::string> second = ReadOneLine(reader);
  if (second != first) {
    Say(prompt_fd, "The two passwords differ.\n");
    return std::nullopt;
  }
  return first;
}

}  // namespace orvendal
