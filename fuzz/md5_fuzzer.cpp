// Md5Hex against a digest written only for this check.

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/md5.h"
#include "fuzz_check.h"
#include "reference/md5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reference's constants come from floating point: make sure they are
  // the standard ones before trusting it.
  static const bool reference_sound =
      orvendal::reference::Md5HexReference("abc") == "900150983cd24fb0d6963f7d28e17f72" &&
      orvendal::reference::Md5HexReference("") == "d41d8cd98f00b204e9800998ecf8427e";
  FUZZ_CHECK(reference_sound);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string digest = orvendal::Md5Hex(bytes);
  FUZZ_CHECK(digest == orvendal::reference::Md5HexReference(bytes));
  return 0;
}
