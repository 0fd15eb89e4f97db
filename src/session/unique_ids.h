#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mailbox/message_table.h"

namespace orvendal {

// The longest unique id UIDL may give (RFC 1939: 1 to 70 characters from
// 0x21 to 0x7E).
inline constexpr std::size_t kMaxUniqueIdLength = 70;

// Whether a file name may serve as its own unique id: 1 to 70 bytes, each
// from 0x21 to 0x7E.
[[nodiscard]] bool IsOwnUniqueId(std::string_view name);

// The unique id of a name that cannot be its own: a full stop and the 32
// lower-case hex digits of the name's MD5 digest. No name of a listing
// starts with a full stop (the scan leaves such names out), so it never
// equals the id of a name that is its own.
[[nodiscard]] std::string DerivedUniqueId(std::string_view name);

// The unique ids of a table's messages: a name that may be its own id is
// one, any other gets its derived id. Two names whose derived ids coincide
// (a collision of the digest, which takes a deliberate effort) are told
// apart in the byte order of the names: the first keeps the id, the next
// get "-2", "-3", ... appended. The ids thus differ between messages of
// different names and stay the same from session to session while the
// folder holds the same names. Made in one pass over the names and a sort
// of the derived ids alone.
class UniqueIds {
 public:
  using DeriveId = std::string (*)(std::string_view name);

  // derive stands in for DerivedUniqueId where a test needs ids that clash.
  explicit UniqueIds(const MessageTable& table, DeriveId derive = DerivedUniqueId);

  // The id of message number (1 to table.Count()) of the table this was made
  // from: the name in the table itself, or a derived id made in buffer.
  [[nodiscard]] std::string_view Of(const MessageTable& table, std::int64_t number, std::string& buffer) const;

 private:
  // Messages whose derived id is taken by a name before theirs, with the
  // number appended to theirs; sorted by message number.
  std::vector<std::pair<std::int64_t, std::int64_t>> clashes_;
  DeriveId derive_;
};

}  // namespace orvendal
