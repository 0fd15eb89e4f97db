#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/session.h"

namespace orvendal {

// Longest request line accepted; one byte more ends the session.
inline constexpr std::size_t kMaxRequestLength = 1024;

// A request line without its line end. Only the first kMaxRequestLength + 1
// bytes are kept; length is the line's true length.
struct Request {
  std::string text;
  std::uint64_t length = 0;
};

enum class RequestVerdict { kAccepted, kOverflow, kHighAscii, kNul };

// Reads the next request line; nothing when the input ended before its first byte.
[[nodiscard]] std::optional<Request> ReadRequest(ClientStream& client);

// Whether a request may be handled, and if not, why.
[[nodiscard]] RequestVerdict CheckRequest(const Request& request);

// Returns when the request is acceptable; otherwise logs why and ends the
// process without a response.
void GuardRequest(Session& session, const Request& request);

// The debug text of a request: credentials are never part of it. A line
// whose first word (after any blanks or control bytes, ended by one) is
// PASS, APOP or AUTH in any case is shown only up to the end of that word.
[[nodiscard]] std::string DebugRequestText(std::string_view line);
void DebugRequestLog(Session& session, std::string_view line);

// With IDLETIMEOUT set, a wait for the client's next bytes that lasts that
// many seconds (kIdleTimeoutMinimum at least) ends the session as at end of
// input.
void LimitIdleWait(Session& session);

// When the client's input ends, or its idle limit passes: log it, release a
// lock this session holds, and end without any update.
[[noreturn]] void EndAtEndOfInput(Session& session);

// ReadRequest and GuardRequest together, ending the process at end of input.
[[nodiscard]] std::string NextGuardedRequest(Session& session);

}  // namespace orvendal
