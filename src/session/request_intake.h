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

// With an idle limit, the authorization state as a whole, from the
// connection to a login that passes, lasts at most this many idle limits (a
// client led into the decoy mailbox stays under it).
inline constexpr int kLoginTimeInIdleLimits = 3;

// With IDLETIMEOUT set (kIdleTimeoutMinimum seconds at least), the session
// ends as at end of input when the client sends no byte for that long, takes
// no byte of an answer for that long, takes that long for one request line
// from its first byte on, or has not logged in within kLoginTimeInIdleLimits
// times that long.
void LimitIdleWait(Session& session);

// When the client's input ends, a write to it fails, or its idle limit
// passes: log it, release a lock this session holds, and end without any
// update.
[[noreturn]] void EndAtEndOfInput(Session& session);

// ReadRequest and GuardRequest together, ending the process at end of input.
[[nodiscard]] std::string NextGuardedRequest(Session& session);

}  // namespace orvendal
