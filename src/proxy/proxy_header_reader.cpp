#include "proxy/proxy_header_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "proxy/proxy_header.h"

namespace orvendal {
namespace {

using Clock = std::chrono::steady_clock;

enum class Readiness { kReadable, kTimedOut };

Readiness WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Readiness::kTimedOut;
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready > 0) return Readiness::kReadable;  // data, or a hang-up that read reports
    if (ready == 0) return Readiness::kTimedOut;
    if (errno != EINTR) return Readiness::kReadable;  // let read report the error
  }
}

}  // namespace

ProxyReadResult ReadProxyHeader(int fd, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  char header[kMaxProxyV2Length];
  std::size_t have = 0;
  ProxyReadResult result;
  for (;;) {
    ProxyHeaderResult parsed = ParseProxyHeader(std::string_view(header, have));
    if (parsed.status == ProxyHeaderStatus::kComplete) {
      result.status = ProxyReadStatus::kComplete;
      result.source_address = std::move(parsed.source_address);
      return result;
    }
    if (parsed.status == ProxyHeaderStatus::kInvalid) {
      result.status = ProxyReadStatus::kInvalid;
      result.reason = parsed.reason;
      return result;
    }
    // The parser never asks past kMaxProxyV2Length; the bound guards the buffer all the same.
    const std::size_t wanted = std::min(parsed.needed, sizeof header - have);
    if (WaitReadable(fd, deadline) == Readiness::kTimedOut) {
      result.status = ProxyReadStatus::kTimedOut;
      return result;
    }
    const ssize_t got = ::read(fd, header + have, wanted);
    if (got > 0) {
      have += static_cast<std::size_t>(got);
    } else if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      result.status = ProxyReadStatus::kEnded;
      return result;
    }
  }
}

}  // namespace orvendal
