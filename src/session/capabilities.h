#pragma once

#include <string>

#include "session/session.h"

namespace orvendal {

// The CAPA response for a state: USER and SASL only before a user is named.
[[nodiscard]] std::string CapabilityResponse(SessionState state);
void SendCapabilities(Session& session);

}  // namespace orvendal
