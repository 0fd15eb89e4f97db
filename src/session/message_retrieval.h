#pragma once

#include "session/session.h"
#include "session/transaction_request.h"

namespace orvendal {

// Bytes read from a message file at a time while it is sent; they are
// encoded straight into the client's output buffer.
inline constexpr std::size_t kMessageReadChunkSize = 64 * 1024;
// A long message goes out in whole pieces as they are made, not in whole
// output buffers: the client takes one piece while the next is made. Into a
// pipe a piece the size of its buffer goes in with one write; into a socket
// (a TCP connection) each write also costs the writer the connection's own
// work, so fewer, larger pieces are cheaper (measured with the benchmark's
// retr: 256 KiB against 64 KiB, 2,048 → 2,831 MB/s over loopback TCP, while
// into a pipe 256 KiB ran at 0.6 times the speed of 64 KiB).
inline constexpr std::size_t kPipeWriteSize = 64 * 1024;
inline constexpr std::size_t kSocketWriteSize = 256 * 1024;

// RETR n: the whole message as a multi-line response.
void AnswerRetr(Session& session, const TransactionRequest& request);

// TOP n lines: the header, the separator line and that many body lines.
void AnswerTop(Session& session, const TransactionRequest& request);

}  // namespace orvendal
