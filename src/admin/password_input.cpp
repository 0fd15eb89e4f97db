#include "admin/password_input.h"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <csignal>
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

// Signals whose default action ends the program while it waits at the
// prompt (a Ctrl-C, a closed terminal, a kill).
constexpr std::array<int, 4> kEndingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The terminal settings to put back when one of those signals arrives while
// the echo is off.
int echo_fd = -1;
termios echo_settings{};

extern "C" void RestoreEchoAndEnd(int signal_number) {
  (void)::tcsetattr(echo_fd, TCSAFLUSH, &echo_settings);
  // The handler was reset on entry: the signal now ends the program as it
  // would have without one.
  (void)::raise(signal_number);
}

// Echo stays off while this lives; the terminal's settings come back after,
// also when a signal ends the program in the meantime.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    echo_fd = fd_;
    echo_settings = saved_;
    struct sigaction restore {};
    restore.sa_handler = RestoreEchoAndEnd;
    restore.sa_flags = SA_RESETHAND;
    sigemptyset(&restore.sa_mask);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      // A signal the caller ignores (nohup) stays ignored.
      if (::sigaction(kEndingSignals[i], nullptr, &before_[i]) == 0 && before_[i].sa_handler != SIG_IGN) {
        handled_[i] = ::sigaction(kEndingSignals[i], &restore, nullptr) == 0;
      }
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) (void)::tcsetattr(fd_, TCSAFLUSH, &saved_);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      if (handled_[i]) (void)::sigaction(kEndingSignals[i], &before_[i], nullptr);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
  std::array<struct sigaction, kEndingSignals.size()> before_{};
  std::array<bool, kEndingSignals.size()> handled_{};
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
