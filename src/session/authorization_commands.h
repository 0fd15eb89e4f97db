#pragma once

#include <string_view>

#include "session/session.h"

namespace orvendal {

// Answers one request of the authorization state (Start or UserGiven).
void DispatchAuthorizationRequest(Session& session, std::string_view line);

}  // namespace orvendal
