#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "tls/ticket_keys.h"
#include "tls/tls_link.h"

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

// TLS through OpenSSL: TLS 1.2 and 1.3, the library's default ciphers and
// groups, ALPN "pop3" when the client offers it.
class OpenSslLink final : public TlsLink {
 public:
  // After the handshake the records of the session's answers gather in a
  // buffer of this size before they go out: a long answer takes one write
  // for several records instead of one for each 16 KiB record.
  static constexpr int kRecordBatchSize = 128 * 1024;

  [[nodiscard]] static Made Make(const std::string& certificate_path, const std::string& key_path,
                                 const std::string& ticket_key_path = {});

  [[nodiscard]] std::optional<std::string> Handshake(int input_fd, int output_fd,
                                                     std::chrono::steady_clock::time_point deadline) override;
  [[nodiscard]] std::string Description() const override;
  long Read(char* into, std::size_t size) override;
  [[nodiscard]] bool HasBuffered() const override;
  long Write(const char* bytes, std::size_t size) override;
  long Flush() override;
  [[nodiscard]] bool WantsInput() const override { return wants_input_; }
  void Close() override;

 private:
  OpenSslLink(SslContextPtr context, SslPtr ssl, std::unique_ptr<TicketKeys> ticket_keys, CipherPtr ticket_cipher)
      : ticket_keys_(std::move(ticket_keys)),
        ticket_cipher_(std::move(ticket_cipher)),
        context_(std::move(context)),
        ssl_(std::move(ssl)) {}
  long Outcome(int result, bool reading);
  // Puts the record batch between the link and the connection.
  void BatchRecords(int output_fd);
  // The library's callback that seals a new ticket (seal 1) or opens one.
  static int SealOrOpenTicket(SSL* ssl, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                              EVP_MAC_CTX* mac, int seal);

  // Declared first, so that the keys are wiped after the library let go.
  std::unique_ptr<TicketKeys> ticket_keys_;
  CipherPtr ticket_cipher_;
  SslContextPtr context_;
  SslPtr ssl_;
  bool wants_input_ = false;
  // The connection whose Nagle algorithm the handshake switched off, until
  // the first response is out; -1 when it is on.
  int nagle_off_fd_ = -1;
};

}  // namespace orvendal
