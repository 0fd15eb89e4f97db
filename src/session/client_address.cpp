/*
 * Settles which address stands for the client. The peer comes from the environment, and it is kept
 * unless it matches the trusted proxies of the settings. For a trusted proxy the PROXY header is
 * read from the client's input descriptor, and a failed read ends the session here.
 */
#include "session/client_address.h"

#include <cstdlib>

#include "common/text_conversions.h"
#include "config/event_log.h"
#include "proxy/proxy_header_reader.h"
#include "proxy/trusted_proxies.h"

namespace orvendal {

std::string PeerFromEnvironment() {
  for (const char* variable : {"REMOTE_HOST", "REMOTE_ADDR"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::string AcceptClient(Session& session, std::string peer) {
  if (session.settings.trusted_proxies.empty() ||
      !IsTrustedProxy(ParseTrustedProxies(session.settings.trusted_proxies), peer)) {
    return peer;
  }
  // Must come before any request is read, because the header precedes the client's own bytes on
  // the same input.
  ProxyReadResult header = ReadProxyHeader(session.client.InputFd());
  std::string failure;
  switch (header.status) {
    case ProxyReadStatus::kComplete:
      return header.source_address.empty() ? peer : std::move(header.source_address);
    case ProxyReadStatus::kInvalid:
      failure = "Malformed PROXY header from trusted proxy " + peer + " (" + std::string(header.reason) + ").";
      break;
    case ProxyReadStatus::kEnded:
      failure = "No PROXY header from trusted proxy " + peer + " before the end of its input.";
      break;
    case ProxyReadStatus::kTimedOut:
      failure = "No PROXY header from trusted proxy " + peer + " within " +
                IntToText(std::chrono::duration_cast<std::chrono::seconds>(kProxyHeaderTimeout).count()) +
                " seconds.";
      break;
  }
  // Reached only on failure: kComplete has returned above, and each other status has set its text.
  WriteLog(session.settings, failure + " Connection closed.");
  EndProcess(session.client);
}

}  // namespace orvendal
