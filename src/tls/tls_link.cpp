/*
 * Runs the server side of one TLS connection over non-blocking descriptors. Make loads the
 * certificate and key into a context and derives the connection from it; Handshake then binds the
 * descriptors and repeats SSL_accept until it succeeds, fails or meets the deadline. Read and
 * Write follow the handshake, and Outcome turns their failures into the conventions of read(2) and
 * write(2). They share the library's error queue, which has to be empty before a call whose result
 * SSL_get_error judges.
 */
#include "tls/tls_link.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/text_conversions.h"
#include "common/unique_fd.h"

namespace orvendal {
namespace {

constexpr unsigned char kPop3Protocol[] = {'p', 'o', 'p', '3'};

// ALPN: pop3 when the client offers it; otherwise the handshake goes on
// without a protocol named.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                   unsigned int offered_length, void*) {
  // The offer is a run of names, each after its length byte. With h2 and pop3 offered, at goes
  // from 0 to 3, where the length 4 matches and out points to offset 4.
  std::size_t at = 0;
  while (at < offered_length) {
    const std::size_t length = offered[at];
    if (at + 1 + length > offered_length) break;
    if (length == sizeof kPop3Protocol && std::memcmp(offered + at + 1, kPop3Protocol, length) == 0) {
      *out = offered + at + 1;
      *out_length = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    at += 1 + length;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The library's reason for the first error it queued, e.g. "unsupported protocol".
std::string LibraryReason() {
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  return reason != nullptr ? std::string(reason) : std::string("no reason given");
}

// Why a file cannot be read, in the words of the system; nothing when it can.
std::optional<std::string> UnreadableReason(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) return std::nullopt;
  return std::string(std::strerror(errno));
}

}  // namespace

TlsLink::Made TlsLink::Make(const std::string& certificate_path, const std::string& key_path) {
  Made made;
  if (certificate_path.empty() || key_path.empty()) {
    made.failure = std::string(certificate_path.empty() ? "TLSCERT" : "TLSKEY") + " is not set.";
    return made;
  }
  if (const auto reason = UnreadableReason(certificate_path)) {
    made.failure = "the certificate file " + certificate_path + " cannot be read: " + *reason + ".";
    return made;
  }
  if (const auto reason = UnreadableReason(key_path)) {
    made.failure = "the key file " + key_path + " cannot be read: " + *reason + ".";
    return made;
  }
  // The library's configuration file is never read: the session needs none,
  // and reading it later would be out of the confined process's reach. Nor
  // does the library tidy up after itself at exit: the process ends there,
  // and freeing every algorithm it fetched costs half as much as the
  // handshake.
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
    made.failure = "the TLS library cannot start: " + LibraryReason() + ".";
    return made;
  }
  SslContextPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) {
    made.failure = "no TLS context: " + LibraryReason() + ".";
    return made;
  }
  // SSL_new copies these settings, so they must be in place before it. Partial writes let Write
  // return fewer bytes than asked, and the moving buffer lets a retry after EAGAIN pass the same
  // bytes from another address.
  SSL_CTX* raw = context.get();
  (void)SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  (void)SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
  // No compression, no renegotiation the client asks for, and no resumption
  // (no tickets, no session cache) for now.
  (void)SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  (void)SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  (void)SSL_CTX_set_num_tickets(raw, 0);
  (void)SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(raw, SelectProtocol, nullptr);
  // The certificate goes in first: the key is compared with it while loading, which yields the
  // mismatch reason tested below.
  if (SSL_CTX_use_certificate_chain_file(raw, certificate_path.c_str()) != 1) {
    made.failure = "the certificate file " + certificate_path + " holds no usable PEM certificate: " +
                   LibraryReason() + ".";
    return made;
  }
  if (SSL_CTX_use_PrivateKey_file(raw, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Peeking leaves the queue as it is, so LibraryReason can still name the cause when it is no
    // mismatch.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      made.failure = "the key file " + key_path + " does not match the certificate in " + certificate_path + ".";
      return made;
    }
    made.failure = "the key file " + key_path + " holds no usable PEM private key: " + LibraryReason() + ".";
    return made;
  }
  if (SSL_CTX_check_private_key(raw) != 1) {
    made.failure = "the key file " + key_path + " does not match the certificate in " + certificate_path + ".";
    ERR_clear_error();
    return made;
  }
  SslPtr ssl(SSL_new(raw));
  if (!ssl) {
    made.failure = "no TLS connection: " + LibraryReason() + ".";
    return made;
  }
  made.link.reset(new TlsLink(std::move(context), std::move(ssl)));
  return made;
}

std::optional<std::string> TlsLink::Handshake(int input_fd, int output_fd,
                                              std::chrono::steady_clock::time_point deadline) {
  if (SSL_set_rfd(ssl_.get(), input_fd) != 1 || SSL_set_wfd(ssl_.get(), output_fd) != 1) return LibraryReason();
  for (;;) {
    ERR_clear_error();
    const int result = SSL_accept(ssl_.get());
    if (result == 1) return std::nullopt;
    const int error = SSL_get_error(ssl_.get(), result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      // Rounded up, so that 0.3 ms left polls for 1 ms; rounded down it would be 0 and end the
      // handshake early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "no handshake within " + IntToText(kHandshakeTimeLimit.count()) + " seconds";
      constexpr std::chrono::milliseconds::rep kLongestPoll = std::numeric_limits<int>::max();
      pollfd ready = error == SSL_ERROR_WANT_READ ? pollfd{input_fd, POLLIN, 0} : pollfd{output_fd, POLLOUT, 0};
      // A timeout or a signal just leads to another round, where the deadline is checked again; a
      // wait cut to the int range is resumed the same way.
      if (::poll(&ready, 1, static_cast<int>(std::min(left.count(), kLongestPoll))) < 0 && errno != EINTR) {
        return std::string(std::strerror(errno));
      }
      continue;
    }
    // A client that drops the connection shows up as a system error with an empty queue or, below,
    // as an unexpected end of file; both give the same words.
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return std::string("the client left");
    const unsigned long reason = ERR_peek_last_error();
    if (ERR_GET_LIB(reason) == ERR_LIB_SSL && ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return std::string("the client left");
    }
    return LibraryReason();
  }
}

std::string TlsLink::Description() const {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get());
  return std::string(SSL_get_version(ssl_.get())) + " with " +
         (cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "no cipher");
}

// Must follow the failed call at once, since SSL_get_error needs the queue that call left; errno
// is set last so that no library call overwrites it. A Read may have to wait for room to write and
// a Write for input, hence wants_input_.
long TlsLink::Outcome(int result, bool reading) {
  const int error = SSL_get_error(ssl_.get(), result);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    wants_input_ = error == SSL_ERROR_WANT_READ;
    errno = EAGAIN;
    return -1;
  }
  if (reading && (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL)) {
    return 0;  // close_notify, or a connection that broke off: the input ends
  }
  errno = EPIPE;
  return -1;
}

long TlsLink::Read(char* into, std::size_t size) {
  ERR_clear_error();
  std::size_t got = 0;
  const int result = SSL_read_ex(ssl_.get(), into, size, &got);
  if (result == 1) return static_cast<long>(got);
  return Outcome(result, true);
}

// Decrypted bytes held by the library do not make the descriptor readable, so a caller has to ask
// here before it polls, or it may wait for input it already has.
bool TlsLink::HasBuffered() const { return SSL_pending(ssl_.get()) > 0; }

long TlsLink::Write(const char* bytes, std::size_t size) {
  ERR_clear_error();
  std::size_t written = 0;
  const int result = SSL_write_ex(ssl_.get(), bytes, size, &written);
  if (result == 1) return static_cast<long>(written);
  return Outcome(result, false);
}

void TlsLink::Close() {
  ERR_clear_error();
  // SSL_shutdown is an error before the handshake is done. One call sends close_notify; its result
  // is dropped, since the client's answer is not awaited.
  if (SSL_is_init_finished(ssl_.get()) == 1) (void)SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

}  // namespace orvendal
