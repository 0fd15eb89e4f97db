/*
 * Starts the sandbox server in a forked child whose standard input and output are both one end of
 * a socket pair, and lets a test drive the other end at its own pace. What arrives piles up in
 * received_ and is not trimmed, so a search covers everything since the start. Both read loops go
 * through ReadOnce with a deadline fixed when they begin, so many small reads cannot stretch the
 * timeout. Close and Wait set fd_ and pid_ to -1, which tells the destructor what is left to
 * release.
 */
#include "support/socket_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace orvendal::testing {

SocketSession::SocketSession(const Sandbox& sandbox, BrokenPipe broken_pipe) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    ADD_FAILURE() << "socketpair failed";
    return;
  }
  // Built before the fork because envp points into these strings, and so that the child needs only
  // system calls between fork and execve.
  std::vector<std::string> variables = ServerEnvironment();
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const std::string root = sandbox.Root().string();
  const std::string errors = sandbox.Path("stderr").string();

  pid_ = ::fork();
  if (pid_ == 0) {
    // The disposition survives exec when ignored, as with systemd's default.
    ::signal(SIGPIPE, broken_pipe == BrokenPipe::kIgnored ? SIG_IGN : SIG_DFL);
    const int error_fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(ends[1], STDIN_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    if (error_fd >= 0) ::dup2(error_fd, STDERR_FILENO);
    // Wait shows these as exit statuses: 126 when the folder could not be entered, 127 when the
    // server could not be started.
    if (::chdir(root.c_str()) != 0) ::_exit(126);
    char* argv[] = {const_cast<char*>(ORVENDAL_SANDBOX_SERVER), nullptr};
    ::execve(ORVENDAL_SANDBOX_SERVER, argv, envp.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  // With the parent's copy of ends[1] closed, the server's exit can be read here as end of file.
  fd_ = ends[0];
  if (pid_ < 0) ADD_FAILURE() << "fork failed";
}

SocketSession::~SocketSession() {
  Close();
  if (pid_ > 0) KillAndReap(pid_);
}

void SocketSession::Send(std::string_view bytes) {
  if (!TrySend(bytes)) ADD_FAILURE() << "send failed";
}

bool SocketSession::TrySend(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error, so the test process is not ended by
    // SIGPIPE.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return fd_ >= 0;
}

SocketSession::ReadStep SocketSession::ReadOnce(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up: 0.4 ms left becomes a poll of 1 ms, not a time-out before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return ReadStep::kTimeUp;
    pollfd readable{fd_, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ReadStep::kTimeUp;
    char buffer[16384];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A connection reset counts as the end too, as when the server closes with requests still
    // unread.
    if (got <= 0) return ReadStep::kEnd;
    received_.append(buffer, static_cast<std::size_t>(got));
    return ReadStep::kGot;
  }
}

bool SocketSession::ReadUntilContains(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (received_.find(text) == std::string::npos) {
    if (ReadOnce(deadline) != ReadStep::kGot) return false;
  }
  return true;
}

bool SocketSession::ReadUntilEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const ReadStep step = ReadOnce(deadline);
    if (step != ReadStep::kGot) return step == ReadStep::kEnd;
  }
}

void SocketSession::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int SocketSession::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    ::usleep(2000);
  }
  if (waited != pid_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  // The child is reaped, so its number may be reused; the destructor must not signal it.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace orvendal::testing
