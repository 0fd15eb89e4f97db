// The least a TLS session can cost, for the TLS benchmarks: started like
// the server, one process per connection with the socket on standard input
// and output, it loads the same PEM certificate and key, does the TLS
// handshake with the same library settings as the server (TLS 1.2 and 1.3,
// the library's default ciphers and groups, no configuration file), and
// answers each request line with canned bytes that the benchmark took from
// the server itself. It reads nothing of the mailbox and checks nothing.
//
//   tls_limit CERT KEY ANSWERS [TICKET_KEY]
//
// ANSWERS is the answers file (canned_answers.h): the greeting is sent
// right after the handshake, each next answer for the next request line;
// after the last the session ends with close_notify. Long
// answers are read and written in pieces, so that a 256 MiB RETR answer
// costs what writing the bytes costs. With TICKET_KEY (80 bytes: name, HMAC
// key, AES key) it issues one session ticket and resumes sessions from
// tickets sealed with that key, so that every process of the service
// shares it.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "canned_answers.h"

namespace {

constexpr std::size_t kPieceSize = 256 * 1024;
constexpr std::size_t kTicketKeySize = 80;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tls_limit: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

bool WriteAll(SSL* ssl, const char* bytes, std::size_t size) {
  while (size > 0) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl, bytes, size, &written) != 1) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

// Sends size bytes of the answers file from offset on, in pieces.
bool SendAnswer(SSL* ssl, int file, off_t offset, std::size_t size, char* buffer) {
  while (size > 0) {
    const std::size_t want = size < kPieceSize ? size : kPieceSize;
    const ssize_t got = ::pread(file, buffer, want, offset);
    if (got <= 0) return false;
    if (!WriteAll(ssl, buffer, static_cast<std::size_t>(got))) return false;
    offset += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) Die("usage: tls_limit CERT KEY ANSWERS [TICKET_KEY]");
  ::signal(SIGPIPE, SIG_IGN);

  const CannedAnswers canned = OpenCannedAnswers(argv[3], Die);
  const int answers = canned.file;
  const std::vector<std::size_t>& sizes = canned.sizes;

  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) Die("no TLS library");
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) Die("no TLS context");
  (void)SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  (void)SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  (void)SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  if (argc == 5) {
    unsigned char key[kTicketKeySize];
    const int file = ::open(argv[4], O_RDONLY | O_CLOEXEC);
    if (file < 0 || ::read(file, key, sizeof key) != static_cast<ssize_t>(sizeof key)) Die("no ticket key");
    ::close(file);
    if (SSL_CTX_set_tlsext_ticket_keys(context, key, sizeof key) != 1) Die("the ticket key is refused");
    (void)SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    (void)SSL_CTX_set_num_tickets(context, 1);
    // The ticket goes out alone after the handshake, and the greeting right
    // after it would wait for the client's delayed acknowledgement of the
    // ticket (40 ms) if small segments were held back.
    const int on = 1;
    (void)::setsockopt(1, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  } else {
    (void)SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    (void)SSL_CTX_set_num_tickets(context, 0);
  }
  if (SSL_CTX_use_certificate_chain_file(context, argv[1]) != 1) Die("no certificate");
  if (SSL_CTX_use_PrivateKey_file(context, argv[2], SSL_FILETYPE_PEM) != 1) Die("no key");
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr || SSL_set_rfd(ssl, 0) != 1 || SSL_set_wfd(ssl, 1) != 1) Die("no TLS connection");
  if (SSL_accept(ssl) != 1) return 0;  // the client left or spoke no TLS

  const std::size_t largest = canned.largest < kPieceSize ? canned.largest : kPieceSize;
  const std::unique_ptr<char[]> buffer(new char[largest > 0 ? largest : 1]);
  off_t offset = canned.first;
  if (!SendAnswer(ssl, answers, offset, sizes[0], buffer.get())) return 0;
  offset += static_cast<off_t>(sizes[0]);

  // One answer per request line; the lines themselves are not looked at.
  char request[4096];
  std::size_t next = 1;
  while (next < sizes.size()) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl, request, sizeof request, &got) != 1) return 0;
    for (std::size_t i = 0; i < got && next < sizes.size(); ++i) {
      if (request[i] != '\n') continue;
      if (!SendAnswer(ssl, answers, offset, sizes[next], buffer.get())) return 0;
      offset += static_cast<off_t>(sizes[next]);
      ++next;
    }
  }
  (void)SSL_shutdown(ssl);
  return 0;
}
