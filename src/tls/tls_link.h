#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/line_reading.h"
#include "tls/ticket_keys.h"

namespace orvendal {

struct SslContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;

// One connection's TLS, from its set-up before the greeting to the end of
// the session. The key and the certificate chain are read when the link is
// made, before the process confines itself; the handshake may come later
// (at once on an implicit port, at STLS on a plain one). All I/O is
// non-blocking: the caller waits with poll, as for the plain connection.
class TlsLink final : public ByteInput {
 public:
  // A handshake that takes longer than this ends the session.
  static constexpr std::chrono::seconds kHandshakeTimeLimit{60};
  // How long a session ticket resumes: the lifetime the client is told,
  // and the age past which a ticket leads to a full handshake. A ticket
  // key is kept in the key file (not first) for at least this long after
  // a newer one takes its place.
  static constexpr std::chrono::seconds kTicketLifetime{std::chrono::hours(12)};

  // A link that is ready for its handshake, or the reason why there is none:
  // the failure names the file and what is wrong with it. With a ticket key
  // file the link issues and accepts session tickets; a key file that
  // cannot be used leaves tickets off and says why in ticket_failure.
  struct Made {
    std::unique_ptr<TlsLink> link;
    std::string failure;
    std::string ticket_failure;
  };
  [[nodiscard]] static Made Make(const std::string& certificate_path, const std::string& key_path,
                                 const std::string& ticket_key_path = {});

  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;
  ~TlsLink() override = default;

  // The handshake on the client's descriptors, until the deadline at most;
  // nothing when it is done, else what went wrong.
  [[nodiscard]] std::optional<std::string> Handshake(int input_fd, int output_fd,
                                                     std::chrono::steady_clock::time_point deadline);
  // "TLSv1.3 with TLS_AES_256_GCM_SHA384", once the handshake is done;
  // with tickets on, followed by ", session resumed" or ", new session".
  [[nodiscard]] std::string Description() const;

  // As read(2) and write(2) on a non-blocking descriptor: -1 with EAGAIN
  // while the connection needs to wait, 0 at the client's end of input.
  long Read(char* into, std::size_t size) override;
  [[nodiscard]] bool HasBuffered() const override;
  long Write(const char* bytes, std::size_t size);
  // True when the last Read or Write waits for the client's bytes rather
  // than for room to write.
  [[nodiscard]] bool WantsInput() const { return wants_input_; }

  // Says goodbye to the client (close_notify) without waiting for its answer.
  void Close();

 private:
  TlsLink(SslContextPtr context, SslPtr ssl, std::unique_ptr<TicketKeys> ticket_keys, CipherPtr ticket_cipher)
      : ticket_keys_(std::move(ticket_keys)),
        ticket_cipher_(std::move(ticket_cipher)),
        context_(std::move(context)),
        ssl_(std::move(ssl)) {}
  long Outcome(int result, bool reading);
  // The library's callback that seals a new ticket (seal 1) or opens one.
  static int SealOrOpenTicket(SSL* ssl, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                              EVP_MAC_CTX* mac, int seal);

  // Declared first, so that the keys are wiped after the library let go.
  std::unique_ptr<TicketKeys> ticket_keys_;
  CipherPtr ticket_cipher_;
  SslContextPtr context_;
  SslPtr ssl_;
  bool wants_input_ = false;
};

}  // namespace orvendal
