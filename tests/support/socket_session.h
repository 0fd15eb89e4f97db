#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "support/sandbox.h"

namespace orvendal::testing {

// The pause-free sandbox server on one end of a stream socket pair, as a
// super-server starts it, for tests that decide when to read, stop reading
// or hang up. Standard error goes to the file "stderr" in the sandbox.
class SocketSession {
 public:
  enum class BrokenPipe { kDefault, kIgnored };

  explicit SocketSession(const Sandbox& sandbox, BrokenPipe broken_pipe = BrokenPipe::kDefault);
  ~SocketSession();
  SocketSession(const SocketSession&) = delete;
  SocketSession& operator=(const SocketSession&) = delete;

  [[nodiscard]] pid_t Pid() const { return pid_; }
  // Sends the bytes (small requests: nothing is read meanwhile).
  void Send(std::string_view bytes);
  // Sends the bytes as Send does; false, without failing the test, when the
  // server has closed its end.
  [[nodiscard]] bool TrySend(std::string_view bytes);
  // Reads until what arrived so far holds the text; false when the time ran
  // out or the server closed first.
  bool ReadUntilContains(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the server closes its end; false when the time ran out first.
  bool ReadUntilEnd(std::chrono::milliseconds timeout);
  [[nodiscard]] const std::string& Received() const { return received_; }
  // Hangs up: the server's further writes meet a closed connection.
  void Close();
  // Waits for the server to end: its exit status, or 128 + the signal that
  // ended it; -1 (after a SIGKILL) when it did not end in time.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  enum class ReadStep { kGot, kEnd, kTimeUp };
  // One read of what the server sent, waiting until the deadline at most.
  ReadStep ReadOnce(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string received_;
};

}  // namespace orvendal::testing
