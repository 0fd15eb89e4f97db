// Base64Encode against an encoder written only for this check, and the
// encoding decoded back gives the bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/base64.h"
#include "fuzz_check.h"
#include "reference/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string encoded = orvendal::Base64Encode(bytes);
  FUZZ_CHECK(encoded.size() == 4 * ((size + 2) / 3));
  FUZZ_CHECK(encoded == orvendal::reference::Base64EncodeReference(bytes));
  const std::optional<std::string> decoded = orvendal::reference::Base64DecodeReference(encoded);
  FUZZ_CHECK(decoded && *decoded == bytes);
  return 0;
}
