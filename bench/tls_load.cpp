// TLS load client for the TLS benchmarks. Every connection does a TLS 1.3
// handshake with the X25519 group (the certificate is not verified: the
// client's work must stay small beside the server's; the handshake's own
// signature is still checked by the library).
//
//   tls_load sessions PORT SECONDS CLIENTS EXPECTED_RETR_FILE full|resumed
//     CLIENTS threads, each running one session after another against
//     127.0.0.1:PORT until the time is up: greeting, USER/PASS, STAT,
//     RETR 1, QUIT, then reading to the server's end. Client i logs in as
//     "u<i>" with password "pw-u<i>". Each session is checked: it must end
//     with the farewell and hold the expected RETR answer. "full" makes every
//     handshake a full one; "resumed" offers the session of each thread's
//     first handshake on every later one (or the newer ticket, when the
//     server sends one), so that every session after a thread's first is
//     resumed when the server takes its tickets. Prints
//     "<sessions> <failed sessions> <client CPU seconds> <resumed sessions>".
//
//   tls_load retr PORT USER OUTPUT
//     One session: USER/PASS, RETR 1, QUIT. Everything received after the
//     handshake goes to OUTPUT ("-" for nowhere). Prints "<seconds> <bytes>",
//     the time from connect to the server's end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kFarewell = "+OK See you later!\r\n";
constexpr int kTimeoutSeconds = 10;
constexpr std::size_t kReadSize = 1 << 20;

SSL_CTX* ClientContext() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(context, "X25519") != 1) {
    std::fprintf(stderr, "tls_load: no TLS context\n");
    std::exit(2);
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  // The client keeps sessions itself, one per thread; without the client
  // mode the library drops the tickets of TLS 1.3.
  (void)SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  return context;
}

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval timeout{kTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(SSL* ssl, std::string_view bytes) {
  std::size_t written = 0;
  return SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
}

// Reads until the received bytes end with ending; false when the connection
// ends or times out first.
bool ReadUntil(SSL* ssl, std::string_view ending, std::string& received) {
  char buffer[16384];
  while (!std::string_view(received).ends_with(ending)) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) != 1) return false;
    received.append(buffer, got);
  }
  return true;
}

// Reads to the server's close_notify or end of connection; true when no
// more application bytes came.
bool ReadToEnd(SSL* ssl) {
  char buffer[256];
  std::size_t got = 0;
  while (SSL_read_ex(ssl, buffer, sizeof buffer, &got) == 1) {
    if (got > 0) return false;
  }
  return true;
}

struct Outcome {
  bool ok = false;
  bool resumed = false;
};

// The session to offer, made anew from its saved form: the library takes
// a TLS 1.3 session it offered once as used up.
SSL_SESSION* SavedSession(const std::string& saved) {
  if (saved.empty()) return nullptr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(saved.data());
  return d2i_SSL_SESSION(nullptr, &bytes, static_cast<long>(saved.size()));
}

std::string SessionBytes(SSL_SESSION* session) {
  const int size = i2d_SSL_SESSION(session, nullptr);
  if (size <= 0) return {};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  auto* at = reinterpret_cast<unsigned char*>(bytes.data());
  return i2d_SSL_SESSION(session, &at) == size ? bytes : std::string();
}

// With keep, saved holds the session (and ticket) to offer: the first one
// the thread got, replaced by a newer one whenever the server sends another.
Outcome OneSession(SSL_CTX* context, std::uint16_t port, std::string& saved, bool keep, const std::string& requests,
                   const std::string& expected_retr, std::string& received) {
  Outcome outcome;
  const int fd = Connect(port);
  if (fd < 0) return outcome;
  SSL* ssl = SSL_new(context);
  SSL_SESSION* offered = keep ? SavedSession(saved) : nullptr;
  received.clear();
  if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && (offered == nullptr || SSL_set_session(ssl, offered) == 1) &&
      SSL_connect(ssl) == 1) {
    outcome.resumed = SSL_session_reused(ssl) == 1;
    // Tickets come after the handshake, with the greeting at the latest.
    const bool greeted = ReadUntil(ssl, "\r\n", received);
    SSL_SESSION* now = SSL_get0_session(ssl);
    if (greeted && keep && now != nullptr && now != offered && SSL_SESSION_is_resumable(now) == 1) {
      saved = SessionBytes(now);
    }
    outcome.ok = greeted && WriteAll(ssl, requests) && ReadUntil(ssl, kFarewell, received) &&
                 received.find(expected_retr) != std::string::npos && ReadToEnd(ssl);
    // Taken as shut down both ways, without sending anything: a connection
    // freed otherwise makes its session unfit for resumption.
    if (outcome.ok) SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  SSL_free(ssl);
  SSL_SESSION_free(offered);
  ::close(fd);
  return outcome;
}

double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int Sessions(std::uint16_t port, double seconds, int clients, const char* expected_path, bool resume) {
  std::ifstream file(expected_path, std::ios::binary);
  const std::string expected_retr((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (clients <= 0 || expected_retr.empty()) {
    std::fprintf(stderr, "tls_load: no clients or no expected answer\n");
    return 2;
  }
  SSL_CTX* context = ClientContext();
  std::atomic<long> sessions{0}, failures{0}, resumed{0};
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      const std::string user = "u" + std::to_string(i);
      const std::string requests = "USER " + user + "\r\nPASS pw-" + user + "\r\nSTAT\r\nRETR 1\r\nQUIT\r\n";
      std::string received;
      std::string saved;
      while (Clock::now() < deadline) {
        const Outcome outcome = OneSession(context, port, saved, resume, requests, expected_retr, received);
        ++(outcome.ok ? sessions : failures);
        if (outcome.resumed) ++resumed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::printf("%ld %ld %.6f %ld\n", sessions.load(), failures.load(), OwnCpuSeconds(), resumed.load());
  return 0;
}

int Retr(std::uint16_t port, const std::string& user, const char* output_path) {
  SSL_CTX* context = ClientContext();
  const bool keep = std::strcmp(output_path, "-") != 0;
  const int output = keep ? ::open(output_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
  if (keep && output < 0) {
    std::fprintf(stderr, "tls_load: %s cannot be written\n", output_path);
    return 2;
  }
  const auto start = Clock::now();
  const int fd = Connect(port);
  SSL* ssl = fd >= 0 ? SSL_new(context) : nullptr;
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
    std::fprintf(stderr, "tls_load: no TLS connection\n");
    return 1;
  }
  const std::string requests = "USER " + user + "\r\nPASS pw-" + user + "\r\nRETR 1\r\nQUIT\r\n";
  if (!WriteAll(ssl, requests)) {
    std::fprintf(stderr, "tls_load: the requests could not be sent\n");
    return 1;
  }
  std::vector<char> buffer(kReadSize);
  long long total = 0;
  std::size_t got = 0;
  while (SSL_read_ex(ssl, buffer.data(), buffer.size(), &got) == 1) {
    total += static_cast<long long>(got);
    if (keep && ::write(output, buffer.data(), got) != static_cast<ssize_t>(got)) {
      std::fprintf(stderr, "tls_load: writing %s failed\n", output_path);
      return 2;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  SSL_free(ssl);
  ::close(fd);
  if (keep) ::close(output);
  std::printf("%.6f %lld\n", seconds, total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "sessions" && argc == 7) {
    const std::string_view kind = argv[6];
    if (kind != "full" && kind != "resumed") return 2;
    return Sessions(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atof(argv[3]), std::atoi(argv[4]), argv[5],
                    kind == "resumed");
  }
  if (mode == "retr" && argc == 5) return Retr(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: tls_load sessions PORT SECONDS CLIENTS EXPECTED_RETR_FILE full|resumed\n"
               "       tls_load retr PORT USER OUTPUT\n");
  return 2;
}
