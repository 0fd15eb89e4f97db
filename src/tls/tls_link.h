#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/line_reading.h"

namespace orvendal {

// One connection's TLS as the session sees it, from its set-up before the
// greeting to the end of the session. The key and the certificate chain are
// read when the link is made, before the process confines itself; the
// handshake may come later (at once on an implicit port, at STLS on a plain
// one). All I/O is non-blocking: the caller waits with poll, as for the
// plain connection.
class TlsLink : public ByteInput {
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
  // Made by the TLS library in the executable that has it, refused in the
  // one without (which hands TLS sessions over, see tls_handoff.h).
  [[nodiscard]] static Made Make(const std::string& certificate_path, const std::string& key_path,
                                 const std::string& ticket_key_path = {});

  TlsLink() = default;
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;
  ~TlsLink() override = default;

  // The handshake on the client's descriptors, until the deadline at most;
  // nothing when it is done, else what went wrong.
  [[nodiscard]] virtual std::optional<std::string> Handshake(int input_fd, int output_fd,
                                                             std::chrono::steady_clock::time_point deadline) = 0;
  // "TLSv1.3 with TLS_AES_256_GCM_SHA384", once the handshake is done;
  // with tickets on, followed by ", session resumed" or ", new session".
  [[nodiscard]] virtual std::string Description() const = 0;

  // As read(2) and write(2) on a non-blocking descriptor: -1 with EAGAIN
  // while the connection needs to wait, 0 at the client's end of input.
  long Read(char* into, std::size_t size) override = 0;
  [[nodiscard]] bool HasBuffered() const override = 0;
  virtual long Write(const char* bytes, std::size_t size) = 0;
  // Writes out what Write gathered: 1 when all of it is out, else as
  // write(2) (-1 with EAGAIN while the connection is full).
  virtual long Flush() = 0;
  // True when the last Read or Write waits for the client's bytes rather
  // than for room to write.
  [[nodiscard]] virtual bool WantsInput() const = 0;

  // Says goodbye to the client (close_notify) without waiting for its answer.
  virtual void Close() = 0;
};

}  // namespace orvendal
