#pragma once

#include "session/session.h"
#include "session/transaction_request.h"

namespace orvendal {

// Bytes read from a message file at a time while it is sent; they are
// encoded straight into the client's output buffer.
inline constexpr std::size_t kMessageReadChunkSize = 64 * 1024;
// A long message goes out in whole pieces of this size as they are made,
// not in whole output buffers: the client takes one piece while the next is
// made, and a piece the size of a pipe's buffer goes in with one write.
inline constexpr std::size_t kMessageWriteSize = 64 * 1024;

// RETR n: the whole message as a multi-line response.
void AnswerRetr(Session& session, const TransactionRequest& request);

// TOP n lines: the header, the separator line and that many body lines.
void AnswerTop(Session& session, const TransactionRequest& request);

}  // namespace orvendal
