// The ticket key file parser over any content: either keys or a reason,
// never both; one to eight keys of distinct names; the keys written back in
// the file's format read back as the same keys in the same order; and a
// reason never carries a byte of the content beyond the line numbers.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tls/ticket_keys.h"

namespace {

std::string Hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xFu];
  }
  return text;
}

bool ReasonIsOurs(std::string_view reason) {
  for (const char c : reason) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ')) return false;
  }
  return !reason.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const orvendal::TicketKeysParsed parsed = orvendal::ParseTicketKeys(content);
  FUZZ_CHECK(!parsed.keys != parsed.failure.empty());
  if (!parsed.keys) {
    FUZZ_CHECK(ReasonIsOurs(parsed.failure));
    return 0;
  }
  const orvendal::TicketKeys& keys = *parsed.keys;
  FUZZ_CHECK(keys.Count() >= 1 && keys.Count() <= orvendal::kMaxTicketKeys);

  // Each key's name finds that key; written back, the keys read the same.
  std::string written = "# written back\r\n";
  for (std::size_t place = 0; place < keys.Count(); ++place) {
    const orvendal::TicketKey& key = keys.At(place);
    const orvendal::TicketKeys::Found found = keys.Find(key.name.data());
    FUZZ_CHECK(found.key == &key && found.place == place);
    written += Hex(key.name.data(), key.name.size()) + Hex(key.hmac.data(), key.hmac.size()) +
               Hex(key.aes.data(), key.aes.size()) + "\r\n";
  }
  const orvendal::TicketKeysParsed reread = orvendal::ParseTicketKeys(written);
  FUZZ_CHECK(reread.keys && reread.keys->Count() == keys.Count());
  for (std::size_t place = 0; place < keys.Count(); ++place) {
    const orvendal::TicketKey& was = keys.At(place);
    const orvendal::TicketKey& is = reread.keys->At(place);
    FUZZ_CHECK(was.name == is.name && was.hmac == is.hmac && was.aes == is.aes);
  }
  return 0;
}
