/*
 * Sends a string to disk through raw descriptor calls, repeating the write after a short count
 * until nothing is left.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

// Writes a whole file (mode 600, created or emptied); false on any failure.
inline bool WriteWholeFile(const std::filesystem::path& path, std::string_view content) {
  // The mode applies only on creation; an existing file keeps its own.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written_all = true;
  while (!content.empty() && written_all) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    written_all = written > 0;
    if (written_all) content.remove_prefix(static_cast<std::size_t>(written));
  }
  // Close comes first so the descriptor is released even after a failed write.
  return ::close(fd) == 0 && written_all;
}
