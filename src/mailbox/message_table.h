#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "config/settings.h"

namespace orvendal {

// The messages of new/, numbered from 1 in listing order. A message's number
// never changes; a negative size marks it for deletion.
//
// Entries and names live in fixed-size blocks, so the table grows without
// copying what it already holds: a doubling array would hold everything twice
// for a moment, which matters for mailboxes of a hundred thousand messages.
class MessageTable {
 public:
  // Room for names, block by block; a file name is at most 255 bytes.
  static constexpr std::size_t kNameBlockSize = 64 * 1024;

  // Adds a message; size must be positive.
  void Add(std::string_view file_name, std::int64_t size);

  [[nodiscard]] std::int64_t Count() const { return static_cast<std::int64_t>(entries_.size()); }
  // number runs from 1 to Count().
  [[nodiscard]] std::string_view FileName(std::int64_t number) const { return Entry(number).name; }
  // The same name, NUL-terminated for the platform's file calls.
  [[nodiscard]] const char* FileNameText(std::int64_t number) const { return Entry(number).name; }
  [[nodiscard]] std::int64_t Size(std::int64_t number) const { return Entry(number).size; }
  [[nodiscard]] bool Marked(std::int64_t number) const { return Entry(number).size < 0; }

  void Mark(std::int64_t number);
  void UnmarkAll();

 private:
  struct MessageEntry {
    const char* name;   // NUL-terminated, inside a name block
    std::int64_t size;  // negated while marked
  };

  [[nodiscard]] const MessageEntry& Entry(std::int64_t number) const {
    return entries_[static_cast<std::size_t>(number - 1)];
  }

  std::deque<MessageEntry> entries_;
  std::vector<std::unique_ptr<char[]>> name_blocks_;
  std::size_t name_block_used_ = kNameBlockSize;
};

// True when 1 <= number <= Count() and the message is not marked.
[[nodiscard]] bool MessageExists(const MessageTable& table, std::int64_t number);

// How many messages are not marked.
[[nodiscard]] std::int64_t LiveMessageCount(const MessageTable& table);

// The length of the file at path, measured through an open descriptor; 0 when
// it cannot be opened or is not a regular file.
[[nodiscard]] std::int64_t FileSize(std::string_view path);

// Lists mail_dir + "new/" once, in the platform's listing order: regular
// files (links followed) with a positive size become messages. Hidden names
// and empty or unreadable files are left out with a log line; folders, other
// kinds and entries whose status cannot be read are left out silently. A
// missing or unreadable new/ gives an empty table.
[[nodiscard]] MessageTable ScanMailbox(std::string_view mail_dir, const Settings& settings);

}  // namespace orvendal
