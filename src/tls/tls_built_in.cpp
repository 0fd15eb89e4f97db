#include "tls/openssl_link.h"
#include "tls/tls_handoff.h"

// This executable has the TLS library: its links are its own.

namespace orvendal {

void HandOffTlsSession(bool, char* const*) {}

TlsLink::Made TlsLink::Make(const std::string& certificate_path, const std::string& key_path,
                            const std::string& ticket_key_path) {
  return OpenSslLink::Make(certificate_path, key_path, ticket_key_path);
}

}  // namespace orvendal
