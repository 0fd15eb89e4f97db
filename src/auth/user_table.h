#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// where every kEntriesPerMark-th entry starts is kept (a table of many
// accounts costs hardly more than its file); entries between are found by
// walking the lines from there, and the two fields are split from the text
// when an entry is asked for.
class UserEntries {
 public:
  static constexpr std::size_t kEntriesPerMark = 64;

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = UserEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = UserEntry;

    Iterator() = default;
    Iterator(const UserEntries* entries, std::size_t index, std::size_t offset)
        : entries_(entries), index_(index), offset_(offset) {}
    UserEntry operator*() const { return entries_->EntryAt(offset_); }
    Iterator& operator++() {
      if (++index_ < entries_->size()) offset_ = entries_->NextEntryAfter(offset_);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const UserEntries* entries_ = nullptr;
    std::size_t index_ = 0;
    std::size_t offset_ = 0;  // where the entry's line starts
  };

  UserEntries() = default;
  // A table of the given entries with its own copy of their texts, one
  // "name password" line each (so no text may hold a blank or LF).
  UserEntries(std::initializer_list<UserEntry> entries);

  // Entries over text, which must outlive them: count entries, marks the
  // start of every kEntriesPerMark-th, hashed the starts of those whose
  // password starts with the crypt prefix.
  UserEntries(std::string_view text, std::size_t count, std::vector<std::uint32_t> marks,
              std::vector<std::uint32_t> hashed)
      : text_(text), count_(count), marks_(std::move(marks)), hashed_(std::move(hashed)) {}

  [[nodiscard]] std::size_t size() const { return count_; }
  [[nodiscard]] bool empty() const { return count_ == 0; }
  // Walks at most kEntriesPerMark - 1 lines from the nearest mark.
  [[nodiscard]] UserEntry operator[](std::size_t index) const;
  [[nodiscard]] Iterator begin() const { return {this, 0, marks_.empty() ? 0 : marks_.front()}; }
  [[nodiscard]] Iterator end() const { return {this, count_, 0}; }

  // The last entry whose name is exactly name. Searches the text for the
  // name after a line end, from the last mark backwards in spans that
  // double, so that a name near the end is found at once and any other
  // costs about one pass at memchr speed.
  [[nodiscard]] std::optional<UserEntry> LastNamed(std::string_view name) const;

  // Every entry whose name is exactly name, in the order of the table, found
  // in one search of the text.
  [[nodiscard]] std::vector<UserEntry> AllNamed(std::string_view name) const;

  // Every entry whose password starts with the crypt prefix, in order: what
  // a login attempt looks through for its dummy hash, without splitting
  // every entry.
  template <typename Visit>
  void ForEachHashed(Visit visit) const {
    for (const std::uint32_t offset : hashed_) visit(EntryAt(offset));
  }

  // Takes over the text the entries point into (the same bytes), so that
  // the table no longer depends on the caller's copy.
  void AdoptText(FileBytes text);

 private:
  [[nodiscard]] UserEntry EntryAt(std::size_t offset) const;
  // Where the entry after the one at offset starts (the text's end if none).
  [[nodiscard]] std::size_t NextEntryAfter(std::size_t offset) const;
  // The line at offset has name as its first field.
  [[nodiscard]] bool NamedAt(std::size_t offset, std::string_view name) const;
  // The starts of the entries named name among the marks [first, last), in
  // order; needle is an LF and the name, which is not empty.
  [[nodiscard]] std::vector<std::size_t> NamedAmongMarks(std::size_t first, std::size_t last, std::string_view name,
                                                         std::string_view needle) const;
  [[nodiscard]] static bool CannotBeAName(std::string_view name);
  [[nodiscard]] std::string_view Text() const { return owns_text_ ? owned_text_.View() : text_; }

  bool owns_text_ = false;
  FileBytes owned_text_;
  std::string_view text_;
  std::size_t count_ = 0;
  std::vector<std::uint32_t> marks_;   // ascending
  std::vector<std::uint32_t> hashed_;  // ascending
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

// The ways of walking the text: line by line (everywhere), or 64 bytes at a
// time with AVX2 (where the processor has it, and then the one
// ParseUserTable takes). Both give the same result; tests and the fuzz
// target run each that the processor offers.
enum class UserTableScan { kLines, kAvx2Blocks };
[[nodiscard]] std::span<const UserTableScan> AvailableUserTableScans();
[[nodiscard]] UserTableParse ParseUserTable(std::string_view content, UserTableScan scan);

// Reads the user table file, logs every complaint, and returns false when the
// table may not be used (file unreadable, an invalid entry, no entry at all).
// The table keeps the file's text.
[[nodiscard]] bool LoadUserTable(std::string_view path, const Settings& settings, UserTable& table);

}  // namespace orvendal
