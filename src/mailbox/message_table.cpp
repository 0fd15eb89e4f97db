/*
 * Lists a mailbox's new/ folder into numbered messages and answers lookups by number. ScanMailbox
 * filters the directory entries and hands the accepted files to Add, which appends to the sizes,
 * the name offsets and the open name page in step, so one index serves them all. A lookup turns
 * the number into a page and an offset within it. Deletion marks live in the sign of the size and
 * need no storage of their own.
 */
#include "mailbox/message_table.h"

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "config/event_log.h"

namespace orvendal {
namespace {

// Bytes of directory entries fetched per listing call: some two thousand
// names of a typical length.
constexpr std::size_t kListingBufferSize = 64 * 1024;

// Whether an entry of a hidden name is a file (which earns the warning)
// rather than a folder or another kind, which are passed over silently.
bool IsHiddenFile(const MailboxFolder& mailbox, const char* name, unsigned char listed_type) {
  if (listed_type == DT_REG) return true;
  const MessageAccess access = mailbox.MeasureListed(name, listed_type).access;
  return access == MessageAccess::kReadable || access == MessageAccess::kRefused;
}

}  // namespace

bool MessageTable::Add(std::string_view file_name, std::int64_t size) {
  if (file_name.size() > kMaxNameLength) return false;
  // The entries of the open page are those the sealed pages don't account for. With 256 messages
  // and no sealed page the difference is 256, so the 257th name seals first and starts page 1.
  if (sizes_.size() - full_pages_.size() * kEntriesPerPage == kEntriesPerPage) SealOpenPage();
  if (open_page_.empty()) open_page_.reserve(kEntriesPerPage * (kMaxNameLength + 1));
  // Taken before the append, so it is where this name starts.
  name_offsets_.push_back(static_cast<std::uint16_t>(open_page_.size()));
  open_page_.append(file_name);
  open_page_.push_back('\0');
  sizes_.push_back(size);
  return true;
}

void MessageTable::SealOpenPage() {
  auto page = std::make_unique_for_overwrite<char[]>(open_page_.size());
  std::memcpy(page.get(), open_page_.data(), open_page_.size());
  full_pages_.push_back(std::move(page));
  // A pointer that FileNameText gave into the open page must not be used after this; the sealed
  // copy keeps the same offsets.
  open_page_.clear();
}

const char* MessageTable::FileNameText(std::int64_t number) const {
  const std::size_t index = Index(number);
  const std::size_t page = index / kEntriesPerPage;
  // Number 257 has index 256 and page 1: with one sealed page, that is the open page.
  const char* names = page < full_pages_.size() ? full_pages_[page].get() : open_page_.data();
  return names + name_offsets_[index];
}

void MessageTable::Mark(std::int64_t number) {
  std::int64_t& size = sizes_[Index(number)];
  // The sign test makes a second Mark harmless, where a plain negation would unmark the message.
  if (size > 0) size = -size;
}

void MessageTable::UnmarkAll() {
  for (std::int64_t& size : sizes_) {
    if (size < 0) size = -size;
  }
}

bool MessageExists(const MessageTable& table, std::int64_t number) {
  return number >= 1 && number <= table.Count() && !table.Marked(number);
}

std::int64_t LiveMessageCount(const MessageTable& table) {
  std::int64_t live = 0;
  for (std::int64_t number = 1; number <= table.Count(); ++number) {
    if (!table.Marked(number)) ++live;
  }
  return live;
}

MessageTable ScanMailbox(const MailboxFolder& mailbox, const Settings& settings) {
  MessageTable table;
  if (!mailbox.HasNew()) return table;
  const std::string folder = settings.mail_dir + "new/";
  const auto buffer = std::make_unique_for_overwrite<char[]>(kListingBufferSize);
  const int listing = mailbox.NewFdForListing();
  if (listing < 0) return table;
  for (;;) {
    const ssize_t got = ::getdents64(listing, buffer.get(), kListingBufferSize);
    if (got <= 0) break;  // the end of the listing, or a failure that ends it all the same
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.get() + at);
      // Advanced before the tests below, so that a skipped entry still moves the loop on.
      at += entry->d_reclen;
      if (entry->d_type == DT_DIR) continue;
      const char* name = entry->d_name;
      if (name[0] == '.') {
        if (IsHiddenFile(mailbox, name, entry->d_type)) {
          WriteLog(settings, "Warning: Hidden message found: " + folder + name + "! This message will be ignored.");
        }
        continue;
      }
      const MessageFile file = mailbox.MeasureListed(name, entry->d_type);
      // Tested before the size, so that these entries are not logged as empty messages.
      if (file.access == MessageAccess::kMissing || file.access == MessageAccess::kNotAFile) continue;
      if (file.access == MessageAccess::kRefused || file.size <= 0) {
        WriteLog(settings, "ERROR: Message " + folder + name + " has a nul size! This message will be ignored.");
        continue;
      }
      table.Add(name, file.size);
    }
  }
  return table;
}

}  // namespace orvendal
