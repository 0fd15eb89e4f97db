/*
 * Brings TLS into a session, either at once on an implicit-TLS port or when the client sends STLS.
 * PrepareTls must run first, while the key files can still be read, and leaves the link with the
 * client stream; both ways then share StartTlsOrEnd, which returns only after a handshake that
 * succeeded. The login commands can ask LoginNeedsTls whether they must wait for that.
 */
#include "session/tls_start.h"

#include <chrono>

#include "common/text_conversions.h"
#include "config/event_log.h"
#include "tls/tls_link.h"

namespace orvendal {
namespace {

// A handshake that fails ends the session with exit status 0, as a client
// that leaves does.
void StartTlsOrEnd(Session& session) {
  // A fixed point in time bounds the handshake as a whole, however many reads and writes it takes.
  const auto deadline = std::chrono::steady_clock::now() + TlsLink::kHandshakeTimeLimit;
  if (const auto failure = session.client.StartTls(deadline)) {
    WriteLog(session.settings, "TLS handshake failed: " + *failure + ".");
    EndProcess(session.client);
  }
  if (session.settings.log_level >= 2) {
    WriteLog(session.settings, "TLS handshake done: " + session.client.TlsDescription() + ".");
  }
}

}  // namespace

void PrepareTls(Session& session) {
  const Settings& settings = session.settings;
  if (settings.tls_mode == TlsMode::kOff) return;
  TlsLink::Made made = TlsLink::Make(settings.tls_certificate, settings.tls_key, settings.tls_ticket_keys);
  if (made.link) {
    // Failing ticket keys do not cost the session its TLS: the link is still handed over, only
    // without tickets.
    if (!made.ticket_failure.empty()) WriteLog(settings, "TLS: " + made.ticket_failure + " No session tickets.");
    session.client.HoldTls(std::move(made.link));
    return;
  }
  // An implicit-TLS client expects a handshake first, so there is no clear-text answer to fall
  // back on; an STLS session can go on without a link.
  if (settings.tls_mode == TlsMode::kImplicit) {
    WriteLog(settings, "TLS: " + made.failure + " Connection closed.");
    EndProcess(session.client);
  }
  WriteLog(settings, "TLS: " + made.failure + " STLS is not offered.");
}

void StartImplicitTls(Session& session) {
  if (session.settings.tls_mode == TlsMode::kImplicit) StartTlsOrEnd(session);
}

void AnswerStls(Session& session, std::string_view line) {
  if (session.settings.tls_mode == TlsMode::kOff) {
    // Without TLS settings STLS is a word like any other unknown one.
    session.client.WriteResponse(session.state == SessionState::kStart
                                     ? "-ERR Nope, that doesn't work.\r\n"
                                     : "-ERR Nope, that doesn't work. What about a PASS now?\r\n");
  } else if (session.client.TlsOn()) {
    session.client.WriteResponse("-ERR TLS is on already.\r\n");
  } else if (!session.client.TlsReady()) {
    session.client.WriteResponse("-ERR TLS is not available.\r\n");
  } else if (!NthField(line, 2, ' ').empty()) {
    // Field 1 is the command itself, so "STLS x" has the field 2 "x" and is refused before any
    // handshake starts.
    session.client.WriteResponse("-ERR Too many arguments!\r\n");
  } else {
    // This answer still goes out in clear, and must precede the handshake because the client waits
    // for it before starting its side.
    session.client.WriteResponse("+OK Begin TLS negotiation.\r\n");
    StartTlsOrEnd(session);
    // Nothing the client said in clear carries over.
    session.state = SessionState::kStart;
    session.current_user.clear();
  }
}

bool LoginNeedsTls(const Session& session) {
  // Implicit TLS needs no test here: its handshake has succeeded before the greeting, or the
  // process has ended.
  return session.settings.tls_mode == TlsMode::kStls && session.settings.tls_required && !session.client.TlsOn();
}

void RefuseLoginBeforeTls(Session& session) {
  session.client.WriteResponse("-ERR [AUTH] A login needs TLS here: say STLS first.\r\n");
}

}  // namespace orvendal
