#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvendal {

// A load balancer in front of the server puts one PROXY header, text (v1) or
// binary (v2), before the client's first byte; it names the client.

// Longest v1 line, CR LF included.
inline constexpr std::size_t kMaxProxyV1Length = 107;
// Longest v2 header accepted: the 16-byte head and its TLVs. Real headers
// with TLS details run past the 216 bytes of the largest address block.
inline constexpr std::size_t kMaxProxyV2Length = 4096;
inline constexpr std::size_t kProxyV2HeadLength = 16;

enum class ProxyHeaderStatus { kComplete, kNeedMore, kInvalid };

struct ProxyHeaderResult {
  ProxyHeaderStatus status = ProxyHeaderStatus::kInvalid;
  // kNeedMore: this many more bytes are needed at least. Reading exactly
  // that many never reads past the end of a valid header.
  std::size_t needed = 0;
  // kComplete: the header's length; the client's bytes start right after.
  std::size_t length = 0;
  // kComplete: the client's address in its usual text form; empty when the
  // header keeps the proxy's own address (v1 UNKNOWN, v2 LOCAL, v2 families
  // without an IP address).
  std::string source_address;
  // kInvalid: why, for the log.
  std::string_view reason;
};

// Reads a PROXY header at the start of bytes, which may hold less than the
// whole header or more (the client's first request). Pure: no I/O.
[[nodiscard]] ProxyHeaderResult ParseProxyHeader(std::string_view bytes);

}  // namespace orvendal
