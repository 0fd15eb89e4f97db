// Load client for the sessions benchmark: N threads, each running one POP3
// session after another against 127.0.0.1:PORT until the time is up:
// greeting, USER/PASS, STAT, RETR 1, QUIT. Every session is checked: it must
// end with the farewell and hold the expected RETR answer. Kept lean so that
// the client's own work stays small beside the server's.
//
//   session_load PORT SECONDS CLIENTS EXPECTED_RETR_FILE
//
// Client i logs in as "u<i>" with password "pw-u<i>". Prints one line:
// "<sessions> <failed sessions> <client CPU seconds>".

#include <arpa/inet.h>
#include <netinet/in.h>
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

struct Counts {
  std::atomic<long> sessions{0};
  std::atomic<long> failures{0};
};

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads until the received bytes end with ending; false when the connection
// ends or times out first.
bool ReadUntil(int fd, std::string_view ending, std::string& received) {
  char buffer[65536];
  while (!std::string_view(received).ends_with(ending)) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

bool OneSession(const sockaddr_in& address, const std::string& requests, const std::string& expected_retr,
                std::string& received) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const timeval timeout{kTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  received.clear();
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                  ReadUntil(fd, "\r\n", received) && SendAll(fd, requests) &&
                  ReadUntil(fd, kFarewell, received) && received.find(expected_retr) != std::string::npos;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: session_load PORT SECONDS CLIENTS EXPECTED_RETR_FILE [REQUESTS_FILE]\n");
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto duration = std::chrono::duration<double>(std::atof(argv[2]));
  const int clients = std::atoi(argv[3]);
  std::ifstream file(argv[4], std::ios::binary);
  const std::string expected_retr((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string after_login = "STAT\r\nRETR 1\r\nQUIT\r\n";
  if (argc == 6) {
    std::ifstream requests_file(argv[5], std::ios::binary);
    after_login.assign(std::istreambuf_iterator<char>(requests_file), std::istreambuf_iterator<char>());
  }
  if (clients <= 0 || expected_retr.empty() || after_login.empty()) {
    std::fprintf(stderr, "session_load: no clients or no expected answer\n");
    return 2;
  }

  Counts counts;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      const std::string user = "u" + std::to_string(i);
      const std::string requests = "USER " + user + "\r\nPASS pw-" + user + "\r\n" + after_login;
      std::string received;
      while (Clock::now() < deadline) {
        if (OneSession(address, requests, expected_retr, received)) {
          ++counts.sessions;
        } else {
          ++counts.failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("%ld %ld %.6f\n", counts.sessions.load(), counts.failures.load(), cpu);
  return 0;
}
