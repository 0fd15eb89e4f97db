/*
 * Builds the CAPA answer as one text, closed by the lone dot that ends a multi-line response, and
 * sends it; the decoy mailbox answers CAPA through it too.
 */
#include "session/capabilities.h"

namespace orvendal {

std::string CapabilityResponse(SessionState state) {
  std::string response = "+OK Capability list follows:\r\n";
  if (state == SessionState::kStart) response += "USER\r\nSASL LOGIN PLAIN\r\n";
  response +=
      "TOP\r\n"
      "UIDL\r\n"
      "AUTH-RESP-CODE\r\n"
      "IMPLEMENTATION Orvendal v0.51\r\n"
      ".\r\n";
  return response;
}

void SendCapabilities(Session& session) { session.client.WriteResponse(CapabilityResponse(session.state)); }

}  // namespace orvendal
