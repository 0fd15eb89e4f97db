#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/line_reading.h"

namespace orvendal {

class TlsLink;

// The client connection: requests come in on one descriptor, responses go
// out on another. Responses are written at once; the lines of a multi-line
// response may be gathered in a bounded buffer, which is always written out
// at the end of the response and before any request is read. A write that
// fails (the client hung up) marks the client gone: from then on nothing is
// written, and the session ends at its next request as at the end of input.
class ClientStream {
 public:
  // Each write wakes the client's side once: a long response costs less
  // in few large writes than in many small ones. Pages of the buffer that
  // a session never fills take no memory.
  static constexpr std::size_t kOutputBatchSize = 512 * 1024;
  // A response made in place stays within the first bytes of the buffer
  // while the room it asks for and the rest before it fit there: every page
  // first touched costs a fault, and the rest moves to the front more often
  // instead (it is less than a write piece).
  static constexpr std::size_t kOutputRoomWindow = 256 * 1024;
  static constexpr int kOutputWaitSliceMs = 1000;

  ClientStream(int input_fd, int output_fd);
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;
  ~ClientStream();

  // Writes the text (with whatever is gathered before it) at once.
  void WriteResponse(std::string_view text);
  // Gathers a line of a multi-line response; writes when the buffer is full.
  void Queue(std::string_view text);
  // Writes out whatever is gathered.
  void Flush();
  // Writes out the gathered bytes in whole pieces of piece_size bytes,
  // keeping the rest (less than one piece) for later.
  void FlushPieces(std::size_t piece_size);

  // Room for at least size bytes (at most kOutputBatchSize) right after what
  // is gathered, writing that out first when the room would not fit: a
  // caller that produces a response piece by piece fills the room in place
  // and then commits what it wrote, with no copy in between. What is
  // gathered moves to the front when that keeps the room within
  // kOutputRoomWindow or is needed for it to fit at all.
  char* OutputRoom(std::size_t size);
  // The first written bytes of the room just handed out are gathered now.
  void CommitOutput(std::size_t written) { pending_size_ += written; }

  // From now on the output does not block: while the client takes no
  // bytes the stream waits in slices of kOutputWaitSliceMs and runs the task
  // after each (the held mailbox lock renews its time that way). Input and
  // output may be one socket, which the line reader waits on as well.
  void WaitForOutputWith(void (*task)());
  // From now on the output does not block either, and a client that takes
  // no byte of it for the limit counts as gone.
  void LimitOutputWait(std::chrono::milliseconds limit);
  // Gives the connection back the blocking mode it came with: its open file
  // may be shared with whoever started the process (a terminal, a parent's
  // pipe), who must not be left with a descriptor that no longer blocks.
  void RestoreOutputMode();

  // Whether the output is a socket (asked once, when first needed).
  [[nodiscard]] bool OutputIsSocket();

  // True once a write to the client failed, or the client took no byte for
  // the output wait limit; what is written after that is dropped.
  [[nodiscard]] bool Gone() const { return gone_; }

  // TLS: a link made before the greeting waits here for its handshake.
  void HoldTls(std::unique_ptr<TlsLink> link);
  [[nodiscard]] bool TlsReady() const { return tls_ != nullptr && !tls_on_; }
  [[nodiscard]] bool TlsOn() const { return tls_on_; }
  // Writes out what is gathered, drops every request byte read and not yet
  // handed out (nothing sent before the handshake counts as sent over TLS),
  // and runs the held link's handshake, until the deadline at most; from
  // then on all requests and responses go through the link. Nothing when
  // the handshake is done, else what went wrong. The connection stays
  // non-blocking from here on.
  [[nodiscard]] std::optional<std::string> StartTls(std::chrono::steady_clock::time_point deadline);
  // "TLSv1.3 with ...", once TLS is on.
  [[nodiscard]] std::string TlsDescription() const;
  // Says goodbye over TLS when it is on and frees the link (and with it
  // the key).
  void EndTls();

  FdLineReader& Input() { return input_; }
  // The raw request input, for what comes before the first request line.
  [[nodiscard]] int InputFd() const { return input_fd_; }
  void CloseInput();

 private:
  void WriteAll(std::string_view bytes);
  // After a write or a TLS flush that took nothing: waits while the
  // connection is full for now (from stalled_since on), else marks the
  // client gone.
  void AfterFailedWrite(long result, std::optional<std::chrono::steady_clock::time_point>& stalled_since);
  // Waits until the non-blocking output takes bytes again, running the wait
  // task; false when the client has taken nothing since stalled_since for
  // the output wait limit, or the wait itself fails.
  [[nodiscard]] bool AwaitRoom(std::chrono::steady_clock::time_point stalled_since);
  void MakeOutputNonBlocking();
  void MakeInputNonBlocking();

  int input_fd_;
  int output_fd_;
  FdLineReader input_;
  std::unique_ptr<char[]> pending_;  // kOutputBatchSize bytes
  // The gathered bytes: pending_size_ of them from pending_start_ on (where
  // whole pieces were written out before them).
  std::size_t pending_start_ = 0;
  std::size_t pending_size_ = 0;
  void (*output_wait_task_)() = nullptr;
  std::optional<std::chrono::milliseconds> output_wait_limit_;
  bool gone_ = false;
  int output_flags_before_ = -1;  // the file status flags MakeOutputNonBlocking changed
  int input_flags_before_ = -1;   // the same for MakeInputNonBlocking
  std::optional<bool> output_is_socket_;
  std::unique_ptr<TlsLink> tls_;
  bool tls_on_ = false;
};

// The one way out of the process: closes the request input, exit status 0.
[[noreturn]] void EndProcess(ClientStream& client);

}  // namespace orvendal
