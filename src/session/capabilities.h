#pragma once

#include <string>

#include "session/session.h"

namespace orvendal {

// What TLS changes in the list: STLS while it can start, and no USER or
// SASL while a login needs TLS first.
struct TlsCapabilities {
  bool stls = false;
  bool login_needs_tls = false;
};

// The CAPA response for a state: USER and SASL only before a user is named.
[[nodiscard]] std::string CapabilityResponse(SessionState state, TlsCapabilities tls = {});
void SendCapabilities(Session& session);

}  // namespace orvendal
