// The PROXY header parser. Half the inputs build a valid header (v1 or v2,
// every family, TLVs, client bytes after it) with an encoder of this target's
// own: it must parse to its length and its client address, and every shorter
// prefix must ask for more without asking past the header's end. The other
// half are any bytes, read the way the server reads them (exactly as many
// bytes as the parser asks for): the verdict must not depend on how far the
// reading got, and no read may go past the header.

#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "proxy/proxy_header.h"

namespace {

using orvendal::ParseProxyHeader;
using orvendal::ProxyHeaderResult;
using orvendal::ProxyHeaderStatus;

constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

struct Built {
  std::string header;
  std::string source;  // empty: the proxy's own address stands
};

std::string AddressText(int family, const unsigned char* address) {
  char text[INET6_ADDRSTRLEN] = {};
  FUZZ_CHECK(::inet_ntop(family, address, text, sizeof text) != nullptr);
  return text;
}

// Blank-free visible text for the free part of a v1 UNKNOWN line.
std::string VisibleText(FuzzedDataProvider& input, std::size_t longest) {
  std::string text = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, longest));
  for (char& c : text) c = static_cast<char>('!' + static_cast<unsigned char>(c) % 94);
  return text;
}

Built BuildV1(FuzzedDataProvider& input) {
  const int kind = input.ConsumeIntegralInRange(0, 2);
  if (kind == 0) {
    // The longest line leaves 107 - 15 bytes for " " and the free text.
    std::string rest = input.ConsumeBool() ? " " + VisibleText(input, 91) : "";
    return {"PROXY UNKNOWN" + rest + "\r\n", ""};
  }
  const int family = kind == 1 ? AF_INET : AF_INET6;
  const std::size_t size = family == AF_INET ? 4 : 16;
  std::array<unsigned char, 16> source{};
  std::array<unsigned char, 16> destination{};
  for (std::size_t i = 0; i < size; ++i) source[i] = input.ConsumeIntegral<unsigned char>();
  for (std::size_t i = 0; i < size; ++i) destination[i] = input.ConsumeIntegral<unsigned char>();
  const std::string source_text = AddressText(family, source.data());
  std::string written = source_text;
  // Hex digits in capitals are the same address.
  if (input.ConsumeBool()) {
    for (char& c : written) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  const std::string line = std::string("PROXY ") + (family == AF_INET ? "TCP4 " : "TCP6 ") + written + " " +
                           AddressText(family, destination.data()) + " " +
                           std::to_string(input.ConsumeIntegral<std::uint16_t>()) + " " +
                           std::to_string(input.ConsumeIntegral<std::uint16_t>()) + "\r\n";
  return {line, source_text};
}

Built BuildV2(FuzzedDataProvider& input) {
  const bool local = input.ConsumeIntegralInRange(0, 4) == 0;
  // Families: unspecified, IPv4, IPv6, Unix; protocols: unspecified, stream, datagram.
  const unsigned family = input.ConsumeIntegralInRange(0u, 3u);
  const unsigned protocol = input.ConsumeIntegralInRange(0u, 2u);
  const std::size_t address_block = family == 1 ? 12 : family == 2 ? 36 : family == 3 ? 216 : 0;
  // A LOCAL header may carry any block; TLVs follow the addresses.
  const std::size_t block_size =
      (local ? 0 : address_block) +
      input.ConsumeIntegralInRange<std::size_t>(0, orvendal::kMaxProxyV2Length - orvendal::kProxyV2HeadLength - 216);
  std::string block = input.ConsumeBytesAsString(block_size);
  block.resize(block_size, '\0');

  Built built;
  built.header = kV2Signature;
  built.header += static_cast<char>(local ? 0x20 : 0x21);
  built.header += static_cast<char>(family << 4 | protocol);
  built.header += static_cast<char>(block_size >> 8);
  built.header += static_cast<char>(block_size & 0xFF);
  built.header += block;
  if (!local && protocol != 0 && (family == 1 || family == 2)) {
    built.source = AddressText(family == 1 ? AF_INET : AF_INET6, reinterpret_cast<const unsigned char*>(block.data()));
  }
  return built;
}

void CheckBuilt(FuzzedDataProvider& input) {
  const Built built = input.ConsumeBool() ? BuildV1(input) : BuildV2(input);
  const std::string bytes = built.header + input.ConsumeRemainingBytesAsString();
  const ProxyHeaderResult result = ParseProxyHeader(bytes);
  FUZZ_CHECK(result.status == ProxyHeaderStatus::kComplete);
  FUZZ_CHECK(result.length == built.header.size());
  FUZZ_CHECK(result.source_address == built.source);
  for (std::size_t k = 0; k < built.header.size(); ++k) {
    const ProxyHeaderResult prefix = ParseProxyHeader(std::string_view(bytes).substr(0, k));
    FUZZ_CHECK(prefix.status == ProxyHeaderStatus::kNeedMore);
    FUZZ_CHECK(prefix.needed > 0 && k + prefix.needed <= built.header.size());
  }
}

bool SameResult(const ProxyHeaderResult& a, const ProxyHeaderResult& b) {
  return a.status == b.status && a.length == b.length && a.source_address == b.source_address;
}

// An address text the parser gives is one an address reads back to.
bool IsCanonicalAddress(const std::string& text) {
  std::array<unsigned char, 16> address{};
  for (const int family : {AF_INET, AF_INET6}) {
    if (::inet_pton(family, text.c_str(), address.data()) == 1) return AddressText(family, address.data()) == text;
  }
  return false;
}

void CheckAnyBytes(std::string_view bytes) {
  // The server's way: start with nothing, add what the parser asks for.
  std::size_t read = 0;
  ProxyHeaderResult result = ParseProxyHeader(bytes.substr(0, read));
  while (result.status == ProxyHeaderStatus::kNeedMore && read + result.needed <= bytes.size()) {
    FUZZ_CHECK(result.needed > 0);
    read += result.needed;
    result = ParseProxyHeader(bytes.substr(0, read));
  }
  const ProxyHeaderResult whole = ParseProxyHeader(bytes);
  switch (result.status) {
    case ProxyHeaderStatus::kComplete:
      // Read exactly the header; the bytes after it change nothing.
      FUZZ_CHECK(result.length == read);
      FUZZ_CHECK(SameResult(whole, result));
      FUZZ_CHECK(result.source_address.empty() || IsCanonicalAddress(result.source_address));
      FUZZ_CHECK(read <= std::max(orvendal::kMaxProxyV1Length, orvendal::kMaxProxyV2Length));
      break;
    case ProxyHeaderStatus::kInvalid:
      FUZZ_CHECK(whole.status == ProxyHeaderStatus::kInvalid);
      FUZZ_CHECK(!result.reason.empty());
      break;
    case ProxyHeaderStatus::kNeedMore:
      // The input ended first: no header is complete within it.
      FUZZ_CHECK(whole.status != ProxyHeaderStatus::kComplete);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    FuzzedDataProvider input(data + 1, size - 1);
    CheckBuilt(input);
  } else {
    CheckAnyBytes(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  }
  return 0;
}
