#include "mailbox/message_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "common/unique_fd.h"
#include "config/event_log.h"

namespace orvendal {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Whether the entry is a regular file once symbolic links are followed. The
// listing's own type answers for most entries; links and unknown types need
// the status. An entry whose status cannot be read counts as none.
bool IsRegularFile(int dir_fd, const dirent& entry) {
  switch (entry.d_type) {
    case DT_REG:
      return true;
    case DT_LNK:
    case DT_UNKNOWN: {
      struct stat status {};
      return ::fstatat(dir_fd, entry.d_name, &status, 0) == 0 && S_ISREG(status.st_mode);
    }
    default:
      return false;
  }
}

}  // namespace

std::optional<std::int64_t> FileSize(int dir_fd, const char* name) {
  const UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return 0;
  }
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  return static_cast<std::int64_t>(status.st_size);
}

bool MessageTable::Add(std::string_view file_name, std::int64_t size) {
  if (file_name.size() > kMaxNameLength) return false;
  if (sizes_.size() - full_pages_.size() * kEntriesPerPage == kEntriesPerPage) SealOpenPage();
  if (open_page_.empty()) open_page_.reserve(kEntriesPerPage * (kMaxNameLength + 1));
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
  open_page_.clear();
}

const char* MessageTable::FileNameText(std::int64_t number) const {
  const std::size_t index = Index(number);
  const std::size_t page = index / kEntriesPerPage;
  const char* names = page < full_pages_.size() ? full_pages_[page].get() : open_page_.data();
  return names + name_offsets_[index];
}

void MessageTable::Mark(std::int64_t number) {
  std::int64_t& size = sizes_[Index(number)];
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

MessageTable ScanMailbox(std::string_view mail_dir, const Settings& settings) {
  MessageTable table;
  const std::string folder = std::string(mail_dir) + "new/";
  const UniqueDir dir(::opendir(folder.c_str()));
  if (!dir) return table;
  const int dir_fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!IsRegularFile(dir_fd, *entry)) continue;
    const std::string_view name(entry->d_name);
    if (name.front() == '.') {
      WriteLog(settings, "Warning: Hidden message found: " + folder + std::string(name) +
                             "! This message will be ignored.");
      continue;
    }
    // A file removed since the listing named it is left out without a trace.
    const std::optional<std::int64_t> measured = FileSize(dir_fd, entry->d_name);
    if (!measured) continue;
    const std::int64_t size = *measured;
    if (size <= 0) {
      WriteLog(settings, "ERROR: Message " + folder + std::string(name) + " has a nul size! This message will be ignored.");
      continue;
    }
    table.Add(name, size);
  }
  return table;
}

}  // namespace orvendal
