#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orvendal {

// The session ticket key file (TLSTICKETKEY): one key per line, each 160
// hexadecimal digits (80 bytes, e.g. from `openssl rand -hex 80`): the key's
// name (16 bytes, sent in clear in each ticket), the HMAC-SHA256 key (32)
// and the AES-256-CBC key (32). Blanks around a line, empty lines and lines
// whose first character is "#" are ignored. The first key seals new
// tickets; every key listed opens tickets, and a ticket opened by a key
// other than the first is sealed anew under the first.
inline constexpr std::size_t kTicketKeyNameBytes = 16;
inline constexpr std::size_t kTicketHmacKeyBytes = 32;
inline constexpr std::size_t kTicketAesKeyBytes = 32;
inline constexpr std::size_t kTicketKeyBytes = kTicketKeyNameBytes + kTicketHmacKeyBytes + kTicketAesKeyBytes;
inline constexpr std::size_t kTicketKeyHexDigits = 2 * kTicketKeyBytes;
// Enough for a key being retired beside the one in use, with room to spare.
inline constexpr std::size_t kMaxTicketKeys = 8;
// A longer file is refused unread.
inline constexpr std::size_t kMaxTicketKeyFileBytes = 4096;

struct TicketKey {
  std::array<unsigned char, kTicketKeyNameBytes> name{};
  std::array<unsigned char, kTicketHmacKeyBytes> hmac{};
  std::array<unsigned char, kTicketAesKeyBytes> aes{};
};

struct TicketKeysParsed;

// The keys of one file, in its order, in storage of a fixed size so that no
// copy is left behind; wiped when destroyed.
class TicketKeys final {
 public:
  TicketKeys() = default;
  TicketKeys(const TicketKeys&) = delete;
  TicketKeys& operator=(const TicketKeys&) = delete;
  ~TicketKeys();

  [[nodiscard]] std::size_t Count() const { return count_; }
  [[nodiscard]] const TicketKey& First() const { return keys_[0]; }
  // The key at that place in the file, below Count().
  [[nodiscard]] const TicketKey& At(std::size_t place) const { return keys_[place]; }
  // The key of that name and its place in the file (0 for the first);
  // nothing when no key has that name.
  struct Found {
    const TicketKey* key = nullptr;
    std::size_t place = 0;
  };
  [[nodiscard]] Found Find(const unsigned char* name) const;

 private:
  friend TicketKeysParsed ParseTicketKeys(std::string_view content);
  std::array<TicketKey, kMaxTicketKeys> keys_{};
  std::size_t count_ = 0;
};

// The keys, or what is wrong with the content (e.g. "line 2 is not 160
// hexadecimal digits"); a failure never shows a byte of the content.
struct TicketKeysParsed {
  std::unique_ptr<TicketKeys> keys;
  std::string failure;
};
[[nodiscard]] TicketKeysParsed ParseTicketKeys(std::string_view content);

// Reads and parses the key file, and wipes the bytes read. The failure is
// a sentence part such as "the ticket key file /k cannot be read: No such
// file or directory". With refuse_open_to_others a file that every account
// may read or write is refused.
[[nodiscard]] TicketKeysParsed ReadTicketKeyFile(const std::string& path, bool refuse_open_to_others);

}  // namespace orvendal
