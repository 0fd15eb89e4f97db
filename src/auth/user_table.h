#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/password_hash.h"
#include "common/file_reading.h"
#include "config/settings.h"

namespace orvendal {

// One account: views into the text of its table.
struct UserEntry {
  std::string_view name;
  std::string_view password;
};

// A table's text is indexed by 32-bit offsets; a larger file is refused.
inline constexpr std::size_t kMaxUserTableBytes = UINT32_MAX;

// The accounts in the order of the user table file; names may repeat. Only
// where each entry's line starts is kept (four bytes an entry, so a table of
// many accounts costs little more than its file); the two fields are split
// from the text when an entry is asked for.
class UserEntries {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = UserEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = UserEntry;

    Iterator() = default;
    Iterator(const UserEntries* entries, std::size_t index) : entries_(entries), index_(index) {}
    UserEntry operator*() const { return (*entries_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const UserEntries* entries_ = nullptr;
    std::size_t index_ = 0;
  };

  UserEntries() = default;
  // A table of the given entries with its own copy of their texts, one
  // "name password" line each (so no text may hold a blank or LF).
  UserEntries(std::initializer_list<UserEntry> entries);

  // Entries over text, which must outlive them, at the given line starts;
  // hashed lists the entries whose password starts with the crypt prefix.
  UserEntries(std::string_view text, std::vector<std::uint32_t> line_starts, std::vector<std::uint32_t> hashed)
      : text_(text), line_starts_(std::move(line_starts)), hashed_(std::move(hashed)) {}

  [[nodiscard]] std::size_t size() const { return line_starts_.size(); }
  [[nodiscard]] bool empty() const { return line_starts_.empty(); }
  [[nodiscard]] UserEntry operator[](std::size_t index) const;
  [[nodiscard]] Iterator begin() const { return {this, 0}; }
  [[nodiscard]] Iterator end() const { return {this, size()}; }

  // The last entry whose name is exactly name. Compares the name with the
  // start of each line instead of splitting every entry.
  [[nodiscard]] std::optional<UserEntry> LastNamed(std::string_view name) const;

  // The indices of the entries whose password starts with the crypt prefix,
  // ascending: what a login attempt looks through for its dummy hash,
  // without splitting every entry.
  [[nodiscard]] const std::vector<std::uint32_t>& HashedEntries() const { return hashed_; }

  // Takes over the text the entries point into (the same bytes), so that
  // the table no longer depends on the caller's copy.
  void AdoptText(FileBytes text);

 private:
  // The line at offset has name as its first field.
  [[nodiscard]] bool NamedAt(std::size_t offset, std::string_view name) const;
  [[nodiscard]] std::string_view Text() const { return owns_text_ ? owned_text_.View() : text_; }

  bool owns_text_ = false;
  FileBytes owned_text_;
  std::string_view text_;
  std::vector<std::uint32_t> line_starts_;  // ascending
  std::vector<std::uint32_t> hashed_;       // indices into line_starts_
};

struct UserTable {
  UserEntries entries;
};

struct UserTableParse {
  UserTable table;  // its entries point into the parsed content
  int invalid_entries = 0;  // lines with an empty name or password (kept in the table)
};

// Splits a user table file's content: one "name password" entry a line, lines
// that are empty or start with "#" skipped, fields split at single blanks.
// The entries are views into content. Lines that start beyond
// kMaxUserTableBytes are counted as invalid and not kept.
[[nodiscard]] UserTableParse ParseUserTable(std::string_view content);

// Reads the user table file, logs every complaint, and returns false when the
// table may not be used (file unreadable, an invalid entry, no entry at all).
// The table keeps the file's text.
[[nodiscard]] bool LoadUserTable(std::string_view path, const Settings& settings, UserTable& table);

}  // namespace orvendal
