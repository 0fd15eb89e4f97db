#include "tls/openssl_link.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/text_conversions.h"
#include "common/unique_fd.h"

namespace orvendal {
namespace {

constexpr unsigned char kPop3Protocol[] = {'p', 'o', 'p', '3'};
// Tickets carry this and are accepted only where it matches.
constexpr unsigned char kSessionContext[] = {'o', 'r', 'v', 'e', 'n', 'd', 'a', 'l', '-', 'p', 'o', 'p', '3'};
// New tickets per handshake: a process serves one connection, so one
// ticket for the client's next connection is enough.
constexpr std::size_t kTicketsPerHandshake = 1;
// What the ticket callback answers the library.
constexpr int kTicketError = -1;
constexpr int kTicketNone = 0;
constexpr int kTicketOpened = 1;
constexpr int kTicketOpenedRenew = 2;

// ALPN: pop3 when the client offers it; otherwise the handshake goes on
// without a protocol named.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                   unsigned int offered_length, void*) {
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

int OpenSslLink::SealOrOpenTicket(SSL* ssl, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                              EVP_MAC_CTX* mac, int seal) {
  const auto* link = static_cast<const OpenSslLink*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (link == nullptr || !link->ticket_keys_) return kTicketNone;
  const TicketKey* key = nullptr;
  int opened = kTicketOpened;
  if (seal != 0) {
    key = &link->ticket_keys_->First();
    std::memcpy(key_name, key->name.data(), key->name.size());
    const int iv_length = EVP_CIPHER_get_iv_length(link->ticket_cipher_.get());
    if (iv_length <= 0 || RAND_bytes(iv, iv_length) != 1) return kTicketError;
  } else {
    const TicketKeys::Found found = link->ticket_keys_->Find(key_name);
    // A key that is not listed (any more): a full handshake.
    if (found.key == nullptr) return kTicketNone;
    key = found.key;
    // A ticket of an older key is sealed anew under the first.
    if (found.place != 0) opened = kTicketOpenedRenew;
  }
  OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key->hmac.data()),
                                        key->hmac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_CTX_set_params(mac, parameters) != 1) return kTicketError;
  const int ready = seal != 0
                        ? EVP_EncryptInit_ex(cipher, link->ticket_cipher_.get(), nullptr, key->aes.data(), iv)
                        : EVP_DecryptInit_ex(cipher, link->ticket_cipher_.get(), nullptr, key->aes.data(), iv);
  if (ready != 1) return kTicketError;
  return seal != 0 ? kTicketOpened : opened;
}

TlsLink::Made OpenSslLink::Make(const std::string& certificate_path, const std::string& key_path,
                            const std::string& ticket_key_path) {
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
  SSL_CTX* raw = context.get();
  (void)SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  (void)SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
  // No compression, no renegotiation the client asks for, and no resumption
  // (no tickets, no session cache) unless a ticket key file is read below.
  (void)SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  (void)SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  (void)SSL_CTX_set_num_tickets(raw, 0);
  (void)SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(raw, SelectProtocol, nullptr);
  if (SSL_CTX_use_certificate_chain_file(raw, certificate_path.c_str()) != 1) {
    made.failure = "the certificate file " + certificate_path + " holds no usable PEM certificate: " +
                   LibraryReason() + ".";
    return made;
  }
  if (SSL_CTX_use_PrivateKey_file(raw, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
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
  // Tickets are read only once the rest can be used, so that a session
  // that ends for its key or certificate logs that alone.
  std::unique_ptr<TicketKeys> ticket_keys;
  CipherPtr ticket_cipher;
  if (!ticket_key_path.empty()) {
    TicketKeysParsed parsed = ReadTicketKeyFile(ticket_key_path, true);
    // The cipher is looked up now: nothing the library loads later may need
    // what the confined process can no longer reach.
    if (parsed.keys) ticket_cipher.reset(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
    if (!parsed.keys) {
      made.ticket_failure = parsed.failure + ".";
    } else if (!ticket_cipher) {
      made.ticket_failure = "no cipher for session tickets: " + LibraryReason() + ".";
    } else {
      ticket_keys = std::move(parsed.keys);
    }
  }
  if (ticket_keys) {
    // Stateless tickets for TLS 1.2 and 1.3, sealed with the file's keys; no
    // cache on the server (it would die with the process), no early data.
    (void)SSL_CTX_clear_options(raw, SSL_OP_NO_TICKET);
    (void)SSL_CTX_set_num_tickets(raw, kTicketsPerHandshake);
    (void)SSL_CTX_set_timeout(raw, static_cast<long>(kTicketLifetime.count()));
    (void)SSL_CTX_set_max_early_data(raw, 0);
    (void)SSL_CTX_set_session_id_context(raw, kSessionContext, sizeof kSessionContext);
    (void)SSL_CTX_set_tlsext_ticket_key_evp_cb(raw, SealOrOpenTicket);
  }
  SslPtr ssl(SSL_new(raw));
  if (!ssl) {
    made.failure = "no TLS connection: " + LibraryReason() + ".";
    return made;
  }
  auto* link = new OpenSslLink(std::move(context), std::move(ssl), std::move(ticket_keys), std::move(ticket_cipher));
  made.link.reset(link);
  (void)SSL_CTX_set_app_data(link->context_.get(), link);
  return made;
}

std::optional<std::string> OpenSslLink::Handshake(int input_fd, int output_fd,
                                              std::chrono::steady_clock::time_point deadline) {
  if (SSL_set_rfd(ssl_.get(), input_fd) != 1 || SSL_set_wfd(ssl_.get(), output_fd) != 1) return LibraryReason();
  // Right after the handshake a TLS 1.3 server sends its session ticket,
  // and on an implicit port the greeting follows at once: with Nagle's
  // algorithm that second small write would wait for the client's delayed
  // acknowledgement of the first (40 ms). So Nagle is off until the first
  // response after the handshake is out, and then on again: it joins the
  // records of a long answer into full segments. Not a TCP socket (a pipe,
  // a local socket): nothing to do.
  const int no_delay = 1;
  nagle_off_fd_ = ::setsockopt(output_fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay) == 0 ? output_fd : -1;
  for (;;) {
    ERR_clear_error();
    const int result = SSL_accept(ssl_.get());
    if (result == 1) {
      BatchRecords(output_fd);
      return std::nullopt;
    }
    const int error = SSL_get_error(ssl_.get(), result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "no handshake within " + IntToText(kHandshakeTimeLimit.count()) + " seconds";
      constexpr std::chrono::milliseconds::rep kLongestPoll = std::numeric_limits<int>::max();
      pollfd ready = error == SSL_ERROR_WANT_READ ? pollfd{input_fd, POLLIN, 0} : pollfd{output_fd, POLLOUT, 0};
      if (::poll(&ready, 1, static_cast<int>(std::min(left.count(), kLongestPoll))) < 0 && errno != EINTR) {
        return std::string(std::strerror(errno));
      }
      continue;
    }
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return std::string("the client left");
    const unsigned long reason = ERR_peek_last_error();
    if (ERR_GET_LIB(reason) == ERR_LIB_SSL && ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return std::string("the client left");
    }
    return LibraryReason();
  }
}

std::string OpenSslLink::Description() const {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get());
  std::string description = std::string(SSL_get_version(ssl_.get())) + " with " +
                            (cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "no cipher");
  if (ticket_keys_) description += SSL_session_reused(ssl_.get()) == 1 ? ", session resumed" : ", new session";
  return description;
}

long OpenSslLink::Outcome(int result, bool reading) {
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

long OpenSslLink::Read(char* into, std::size_t size) {
  ERR_clear_error();
  std::size_t got = 0;
  const int result = SSL_read_ex(ssl_.get(), into, size, &got);
  if (result == 1) return static_cast<long>(got);
  return Outcome(result, true);
}

bool OpenSslLink::HasBuffered() const { return SSL_pending(ssl_.get()) > 0; }

long OpenSslLink::Write(const char* bytes, std::size_t size) {
  ERR_clear_error();
  std::size_t written = 0;
  const int result = SSL_write_ex(ssl_.get(), bytes, size, &written);
  if (result != 1) return Outcome(result, false);
  return static_cast<long>(written);
}

long OpenSslLink::Flush() {
  BIO* out = SSL_get_wbio(ssl_.get());
  if (out != nullptr && BIO_wpending(out) > 0 && BIO_flush(out) != 1) {
    wants_input_ = false;
    errno = BIO_should_retry(out) ? EAGAIN : EPIPE;
    return -1;
  }
  if (nagle_off_fd_ >= 0) {
    const int delay = 0;
    (void)::setsockopt(nagle_off_fd_, IPPROTO_TCP, TCP_NODELAY, &delay, sizeof delay);
    nagle_off_fd_ = -1;
  }
  return 1;
}

void OpenSslLink::BatchRecords(int output_fd) {
  BIO* socket = BIO_new_socket(output_fd, BIO_NOCLOSE);
  BIO* batch = BIO_new(BIO_f_buffer());
  if (socket == nullptr || batch == nullptr || BIO_set_write_buffer_size(batch, kRecordBatchSize) != 1) {
    BIO_free(socket);
    BIO_free(batch);
    return;  // unbatched: every record goes out as it is made
  }
  // The link now writes through the batch; the descriptor's first BIO goes.
  SSL_set0_wbio(ssl_.get(), BIO_push(batch, socket));
}

void OpenSslLink::Close() {
  ERR_clear_error();
  if (SSL_is_init_finished(ssl_.get()) == 1) (void)SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

}  // namespace orvendal
