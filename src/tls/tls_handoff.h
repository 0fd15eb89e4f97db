#pragma once

namespace orvendal {

// The server comes as two executables from the same sources: one without
// the TLS library, whose plain sessions do not pay for loading it, and one
// with it, named like the first with "-tls" appended and installed in the
// same folder. When the settings ask for TLS, the one without replaces
// itself by the one with (same process, same descriptors, same arguments)
// before it has read or written a byte of the connection. In the one with
// the library, this does nothing. When the hand-over fails, TlsLink::Make
// says why and the session goes on as for any TLS set-up that failed.
void HandOffTlsSession(bool tls_wanted, char* const* arguments);

}  // namespace orvendal
