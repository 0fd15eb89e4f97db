#pragma once

#include <string>

#include "session/session.h"

namespace orvendal {

// The peer the super-server names: REMOTE_HOST when set and not empty, else
// REMOTE_ADDR; empty when neither is.
[[nodiscard]] std::string PeerFromEnvironment();

// The client's address for the log. When TRUSTEDPROXIES holds the peer, a
// PROXY header is read first and its source address replaces the peer's
// (UNKNOWN and LOCAL keep the peer's); a missing or malformed header logs one
// line and ends the process before the greeting. Any other peer stands as it
// is, and nothing is read.
[[nodiscard]] std::string AcceptClient(Session& session, std::string peer);

}  // namespace orvendal
