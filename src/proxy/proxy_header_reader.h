#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvendal {

// How long a trusted proxy may take to send its whole header.
inline constexpr std::chrono::milliseconds kProxyHeaderTimeout{5000};

enum class ProxyReadStatus { kComplete, kInvalid, kEnded, kTimedOut };

struct ProxyReadResult {
  ProxyReadStatus status = ProxyReadStatus::kEnded;
  std::string source_address;  // kComplete: empty keeps the proxy's own
  std::string_view reason;     // kInvalid: why
};

// Reads one PROXY header from the descriptor, in as many pieces as it comes,
// within the time limit. Never takes a byte past the header: the client's
// first request stays unread.
[[nodiscard]] ProxyReadResult ReadProxyHeader(int fd, std::chrono::milliseconds limit = kProxyHeaderTimeout);

}  // namespace orvendal
