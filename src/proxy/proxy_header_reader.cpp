/*
 * Reads a PROXY header by turns: parse what is there, wait for input, read no more than the parser
 * asked for, parse again. The first parse sees no bytes and so sets the size of the first read.
 * One deadline spans all the turns, so a sender that trickles bytes gains no time.
 */
#include "proxy/proxy_header_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/input_wait.h"
#include "proxy/proxy_header.h"

namespace orvendal {

ProxyReadResult ReadProxyHeader(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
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
      // The parser's reasons are views of string literals, so this one outlives parsed.
      result.reason = parsed.reason;
      return result;
    }
    // The parser never asks past kMaxProxyV2Length; the bound guards the buffer all the same.
    const std::size_t wanted = std::min(parsed.needed, sizeof header - have);
    if (!WaitForInput(fd, deadline)) {
      result.status = ProxyReadStatus::kTimedOut;
      return result;
    }
    const ssize_t got = ::read(fd, header + have, wanted);
    if (got > 0) {
      have += static_cast<std::size_t>(got);
    } else if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing was taken, so the next turn parses the same bytes and waits under the same
      // deadline.
      continue;
    } else {
      // End of input and read errors other than those above end up here alike.
      result.status = ProxyReadStatus::kEnded;
      return result;
    }
  }
}

}  // namespace orvendal
