#pragma once

#include <string_view>

#include "session/session.h"

namespace orvendal {

// Before the process confines itself: reads the key and the certificate
// chain when TLSMODE asks for TLS. A link that cannot be made ends an
// implicit-TLS session after one log line (no byte goes out in clear); on
// an STLS port the log says why once and STLS is not offered.
void PrepareTls(Session& session);

// On an implicit-TLS port, right before the greeting: the handshake. One
// that fails ends the session after one log line.
void StartImplicitTls(Session& session);

// STLS in the authorization state: +OK, then the handshake, after which
// the session starts its authorization state afresh.
void AnswerStls(Session& session, std::string_view line);

// True while an STLS port that refuses logins in clear has no TLS yet.
[[nodiscard]] bool LoginNeedsTls(const Session& session);

// The answer to USER, PASS, APOP and AUTH while LoginNeedsTls: no attempt.
void RefuseLoginBeforeTls(Session& session);

}  // namespace orvendal
