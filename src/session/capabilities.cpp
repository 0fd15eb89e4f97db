/*
 * Builds the multi-line CAPA answer from the session's state and its TLS situation, and sends it
 * as one response.
 */
#include "session/capabilities.h"

#include "session/tls_start.h"

namespace orvendal {

std::string CapabilityResponse(SessionState state, TlsCapabilities tls) {
  std::string response = "+OK Capability list follows:\r\n";
  if (state == SessionState::kStart && !tls.login_needs_tls) response += "USER\r\nSASL LOGIN PLAIN\r\n";
  if (tls.stls) response += "STLS\r\n";
  response +=
      "TOP\r\n"
      "UIDL\r\n"
      "AUTH-RESP-CODE\r\n"
      "IMPLEMENTATION Orvendal v0.51\r\n"
      ".\r\n";
  return response;
}

void SendCapabilities(Session& session) {
  // Once the login is done STLS is withheld even if TLS is ready, and the state passed along
  // leaves out USER and SASL.
  const TlsCapabilities tls{.stls = session.client.TlsReady() && session.state != SessionState::kAuthenticated,
                            .login_needs_tls = LoginNeedsTls(session)};
  session.client.WriteResponse(CapabilityResponse(session.state, tls));
}

}  // namespace orvendal
