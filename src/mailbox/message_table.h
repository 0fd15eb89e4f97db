#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "mailbox/mailbox_folder.h"

namespace orvendal {

// The messages of new/, numbered from 1 in listing order. A message's number
// never changes; a negative size marks it for deletion.
//
// The table is compact because a mailbox may hold a hundred thousand
// messages: ten bytes per message besides its name. Names are kept page by
// page, kEntriesPerPage at a time, each page in one exact allocation, so
// the table grows without ever copying what it holds.
class MessageTable {
 public:
  static constexpr std::size_t kMaxNameLength = 255;
  static constexpr std::size_t kEntriesPerPage = 256;

  // Adds a message of a positive size; false (and nothing added) for a name
  // longer than kMaxNameLength, which no directory listing yields.
  bool Add(std::string_view file_name, std::int64_t size);

  [[nodiscard]] std::int64_t Count() const { return static_cast<std::int64_t>(sizes_.size()); }
  // number runs from 1 to Count(). The name is NUL-terminated.
  [[nodiscard]] const char* FileNameText(std::int64_t number) const;
  [[nodiscard]] std::string_view FileName(std::int64_t number) const { return FileNameText(number); }
  [[nodiscard]] std::int64_t Size(std::int64_t number) const { return sizes_[Index(number)]; }
  [[nodiscard]] bool Marked(std::int64_t number) const { return Size(number) < 0; }

  void Mark(std::int64_t number);
  void UnmarkAll();

 private:
  // The names of one page fit 16-bit offsets.
  static_assert((kEntriesPerPage - 1) * (kMaxNameLength + 1) <= UINT16_MAX);

  [[nodiscard]] static std::size_t Index(std::int64_t number) { return static_cast<std::size_t>(number - 1); }
  void SealOpenPage();

  std::deque<std::int64_t> sizes_;          // negated while marked
  std::deque<std::uint16_t> name_offsets_;  // where the name starts in its page
  std::vector<std::unique_ptr<char[]>> full_pages_;
  std::string open_page_;  // names of the page being filled
};

// True when 1 <= number <= Count() and the message is not marked.
[[nodiscard]] bool MessageExists(const MessageTable& table, std::int64_t number);

// How many messages are not marked.
[[nodiscard]] std::int64_t LiveMessageCount(const MessageTable& table);

// Lists new/ once through the mailbox's descriptor, in the platform's listing
// order: regular files (links followed while they stay inside the mailbox)
// with a positive size become messages. Hidden names and empty or unreadable
// files, files the mailbox's owner may not read and links that leave the
// mailbox are left out with a log line; folders, other kinds and entries
// gone since the listing named them are left out silently. A missing or
// unreadable new/ gives an empty table. Log lines name the file as
// settings.mail_dir + "new/" + name.
[[nodiscard]] MessageTable ScanMailbox(const MailboxFolder& mailbox, const Settings& settings);

}  // namespace orvendal
