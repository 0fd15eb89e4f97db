/*
 * Gathers response bytes in one fixed buffer and sends them to the client, in plain or through a
 * TLS link, waiting out a connection that is full. Queue, Flush and FlushPieces all end in
 * WriteAll, which hands a write that took nothing to AfterFailedWrite and, through it, to
 * AwaitRoom. They share gone_: once it is set, gathered bytes are dropped instead of written.
 * StartTls needs a link from HoldTls first, and EndProcess fixes the order in which everything is
 * undone.
 */
#include "session/wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "tls/tls_link.h"

namespace orvendal {

ClientStream::ClientStream(int input_fd, int output_fd)
    : input_fd_(input_fd),
      output_fd_(output_fd),
      input_(input_fd),
      pending_(std::make_unique_for_overwrite<char[]>(kOutputBatchSize)) {}

// Defined here, where TlsLink is a complete type: the header only declares it, and unique_ptr
// needs the full type to delete the link.
ClientStream::~ClientStream() = default;

void ClientStream::WriteAll(std::string_view bytes) {
  std::optional<std::chrono::steady_clock::time_point> stalled_since;
  while (!bytes.empty() && !gone_) {
    const long written =
        tls_on_ ? tls_->Write(bytes.data(), bytes.size()) : ::write(output_fd_, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      // Any progress restarts the clock, so the limit measures one unbroken stall, not the length
      // of the whole response.
      stalled_since.reset();
    } else {
      AfterFailedWrite(written, stalled_since);
    }
  }
  // Over TLS the records of what was written may still wait in the link's
  // batch: they go out now, before anything is read.
  while (tls_on_ && !gone_) {
    const long flushed = tls_->Flush();
    if (flushed > 0) break;
    AfterFailedWrite(flushed, stalled_since);
  }
}

// Must run before anything else can change errno. A result of 0 also counts as the client being
// gone.
void ClientStream::AfterFailedWrite(long result,
                                    std::optional<std::chrono::steady_clock::time_point>& stalled_since) {
  if (result < 0 && errno == EINTR) return;
  if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // A non-blocking connection that is full for now: wait until it drains.
    if (!stalled_since) stalled_since = std::chrono::steady_clock::now();
    if (!AwaitRoom(*stalled_since)) gone_ = true;
    return;
  }
  gone_ = true;  // EPIPE, ECONNRESET and the like: the client is gone
}

// True means only that the write is worth trying again, not that there is room. With a task and a
// limit of 2500 ms, a silent client gets polls of about 1000, 1000 and 500 ms, then false.
// Rounding up keeps a last fraction of a millisecond from becoming a poll of 0 that spins.
bool ClientStream::AwaitRoom(std::chrono::steady_clock::time_point stalled_since) {
  constexpr std::chrono::milliseconds::rep kLongestPoll = std::numeric_limits<int>::max();
  int timeout = output_wait_task_ != nullptr ? kOutputWaitSliceMs : -1;
  if (output_wait_limit_) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(stalled_since + *output_wait_limit_ -
                                                                   std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int left_ms = static_cast<int>(std::min(left.count(), kLongestPoll));
    timeout = timeout < 0 ? left_ms : std::min(timeout, left_ms);
  }
  // A TLS write may wait for the client's bytes (a key update) instead.
  pollfd ready = tls_on_ && tls_->WantsInput() ? pollfd{input_fd_, POLLIN, 0} : pollfd{output_fd_, POLLOUT, 0};
  if (::poll(&ready, 1, timeout) < 0 && errno != EINTR) return false;
  if (output_wait_task_ != nullptr) output_wait_task_();
  return true;
}

// Flags are saved only when this call changes them, so a repeated call cannot overwrite the
// original mode with the non-blocking one.
void ClientStream::MakeOutputNonBlocking() {
  const int flags = ::fcntl(output_fd_, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0) return;
  if (::fcntl(output_fd_, F_SETFL, flags | O_NONBLOCK) == 0) output_flags_before_ = flags;
}

void ClientStream::MakeInputNonBlocking() {
  const int flags = ::fcntl(input_fd_, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0) return;
  if (::fcntl(input_fd_, F_SETFL, flags | O_NONBLOCK) == 0) input_flags_before_ = flags;
}

bool ClientStream::OutputIsSocket() {
  if (!output_is_socket_) {
    struct stat status {};
    output_is_socket_ = ::fstat(output_fd_, &status) == 0 && S_ISSOCK(status.st_mode);
  }
  return *output_is_socket_;
}

void ClientStream::HoldTls(std::unique_ptr<TlsLink> link) { tls_ = std::move(link); }

std::optional<std::string> ClientStream::StartTls(std::chrono::steady_clock::time_point deadline) {
  // This must go out while tls_on_ is still false, since the client expects these bytes in plain
  // text before the handshake.
  Flush();
  input_.DiscardBuffered();
  MakeOutputNonBlocking();
  MakeInputNonBlocking();
  std::optional<std::string> failure = tls_->Handshake(input_fd_, output_fd_, deadline);
  if (failure) return failure;
  input_.SetSource(tls_.get());
  tls_on_ = true;
  return std::nullopt;
}

std::string ClientStream::TlsDescription() const { return tls_on_ ? tls_->Description() : std::string(); }

void ClientStream::EndTls() {
  if (tls_on_ && !gone_) tls_->Close();
  // The reader lets go of the link before it is freed below, or it would keep a dangling pointer.
  input_.SetSource(nullptr);
  tls_on_ = false;
  tls_.reset();
}

void ClientStream::WaitForOutputWith(void (*task)()) {
  output_wait_task_ = task;
  MakeOutputNonBlocking();
}

void ClientStream::LimitOutputWait(std::chrono::milliseconds limit) {
  output_wait_limit_ = limit;
  MakeOutputNonBlocking();
}

void ClientStream::RestoreOutputMode() {
  if (input_flags_before_ >= 0 && input_fd_ >= 0) (void)::fcntl(input_fd_, F_SETFL, input_flags_before_);
  input_flags_before_ = -1;
  if (output_flags_before_ < 0) return;
  (void)::fcntl(output_fd_, F_SETFL, output_flags_before_);
  output_flags_before_ = -1;
}

void ClientStream::Queue(std::string_view text) {
  // With 500000 bytes gathered, a text of 30000 would end at 530000, past 524288, so the gathered
  // bytes go first. A text written directly below thus never overtakes earlier ones.
  if (pending_start_ + pending_size_ + text.size() > kOutputBatchSize) Flush();
  if (text.size() >= kOutputBatchSize) {
    WriteAll(text);
  } else {
    std::memcpy(pending_.get() + pending_start_ + pending_size_, text.data(), text.size());
    pending_size_ += text.size();
  }
}

void ClientStream::Flush() {
  if (pending_size_ > 0) WriteAll(std::string_view(pending_.get() + pending_start_, pending_size_));
  pending_start_ = pending_size_ = 0;
}

// piece_size must not be 0. With 40000 bytes gathered from offset 0 and pieces of 16384, 32768 go
// out and 7232 stay, starting at offset 32768.
void ClientStream::FlushPieces(std::size_t piece_size) {
  const std::size_t whole = pending_size_ - pending_size_ % piece_size;
  if (whole == 0) return;
  WriteAll(std::string_view(pending_.get() + pending_start_, whole));
  pending_size_ -= whole;
  pending_start_ = pending_size_ == 0 ? 0 : pending_start_ + whole;
}

// The pointer holds only until the next call that flushes or moves the buffer. With 5000 bytes
// gathered at offset 245760, asking for 16384 would end at 267144, past the window of 262144; from
// the front it ends at 21384, so the rest moves.
char* ClientStream::OutputRoom(std::size_t size) {
  const std::size_t room_end = pending_start_ + pending_size_ + size;
  const std::size_t from_front = pending_size_ + size;
  if (from_front > kOutputBatchSize) {
    Flush();
  } else if (room_end > kOutputBatchSize || (room_end > kOutputRoomWindow && from_front <= kOutputRoomWindow)) {
    // What the pieces written so far left over moves to the front.
    std::memmove(pending_.get(), pending_.get() + pending_start_, pending_size_);
    pending_start_ = 0;
  }
  return pending_.get() + pending_start_ + pending_size_;
}

void ClientStream::WriteResponse(std::string_view text) {
  Queue(text);
  Flush();
}

void ClientStream::CloseInput() {
  if (input_fd_ >= 0) {
    ::close(input_fd_);
    input_fd_ = -1;
  }
}

// The order matters: gathered bytes need the link, and the input's mode can be restored only while
// its descriptor is open. std::exit does not unwind the stack, so a local stream's destructor
// would not do this.
void EndProcess(ClientStream& client) {
  client.Flush();
  client.EndTls();
  client.RestoreOutputMode();
  client.CloseInput();
  std::exit(0);
}

}  // namespace orvendal
