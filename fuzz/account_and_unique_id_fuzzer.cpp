// The account-file line parsers and the unique id of a file name, over any
// bytes: an entry the parsers find is what the line's fields say, and every
// unique id keeps to its rules (1 to 70 bytes from 0x21 to 0x7E; a name
// that may be its own id is it, any other is "." and its MD5 digest).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "mailbox/account_groups.h"
#include "mailbox/message_table.h"
#include "reference/md5.h"
#include "session/unique_ids.h"

namespace {

// The ':'-separated fields of a line, as a plain split gives them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    line.remove_prefix(colon + 1);
  }
}

// Whether text is decimal digits only (leading zeros allowed) of value, an
// id below 2^32 - 1.
bool IsDecimalId(std::string_view text, std::uint32_t value) {
  if (text.empty() || value == UINT32_MAX) return false;
  std::uint64_t parsed = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
    if (parsed > UINT32_MAX) return false;
  }
  return parsed == value;
}

void CheckPasswdLine(std::string_view line) {
  const std::optional<orvendal::PasswdEntry> entry = orvendal::ParsePasswdLine(line);
  if (!entry) return;
  const std::vector<std::string_view> fields = Fields(line);
  FUZZ_CHECK(fields.size() >= 5);
  FUZZ_CHECK(entry->name == fields[0] && !entry->name.empty());
  FUZZ_CHECK(IsDecimalId(fields[2], entry->uid));
  FUZZ_CHECK(IsDecimalId(fields[3], entry->gid));
}

void CheckGroupLine(std::string_view line, std::string_view user) {
  const std::optional<gid_t> gid = orvendal::GroupListing(line, user);
  if (!gid) return;
  const std::vector<std::string_view> fields = Fields(line);
  FUZZ_CHECK(fields.size() >= 4);
  FUZZ_CHECK(IsDecimalId(fields[2], *gid));
  // The members are everything after the third colon, split at commas.
  std::string_view members = line.substr(fields[0].size() + fields[1].size() + fields[2].size() + 3);
  bool listed = false;
  for (;;) {
    const std::size_t comma = members.find(',');
    listed = listed || members.substr(0, comma) == user;
    if (comma == std::string_view::npos) break;
    members.remove_prefix(comma + 1);
  }
  FUZZ_CHECK(listed);
}

// A name as a listing gives one: 1 to 255 bytes, none of them NUL.
void CheckUniqueId(const std::string& name) {
  if (name.empty() || name.size() > orvendal::MessageTable::kMaxNameLength || name.find('\0') != std::string::npos) {
    return;
  }
  orvendal::MessageTable table;
  FUZZ_CHECK(table.Add(name, 1));
  std::string buffer;
  const std::string id(orvendal::UniqueIds(table).Of(table, 1, buffer));
  FUZZ_CHECK(orvendal::IsOwnUniqueId(id));
  bool own = name.size() <= 70;
  for (const char c : name) own = own && static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7E;
  FUZZ_CHECK(id == (own ? name : "." + orvendal::reference::Md5HexReference(name)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string user = provider.ConsumeRandomLengthString(16);
  const std::string line = provider.ConsumeRemainingBytesAsString();
  CheckPasswdLine(line);
  CheckGroupLine(line, user);
  CheckUniqueId(line);
  return 0;
}
