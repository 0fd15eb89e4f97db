#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvendal {

// The bytes of a whole file, in memory this object owns. A large regular
// file is mapped rather than copied, its pages present at once, and guarded
// against shrinking under the mapping (see truncation_guard.h): a file
// rewritten in place shows its new bytes, and those it loses read as NULs.
// Where it cannot be mapped it is read into memory mapped with all its pages
// present at once: a page fault for every page that the read fills would
// cost more than reading the file.
class FileBytes {
 public:
  // Files of at least this size are mapped.
  static constexpr std::size_t kMappedFromSize = 64 * 1024;

  FileBytes() = default;
  // A copy of the given bytes.
  explicit FileBytes(std::string_view bytes);
  FileBytes(const FileBytes& other) : FileBytes(other.View()) {}
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes other) noexcept;
  ~FileBytes();

  [[nodiscard]] std::string_view View() const { return {data_, size_}; }

  // The content of the file at path, read up to the size it had when it was
  // opened (a FIFO or device: up to its end); nothing when it cannot be
  // opened or read, or is a folder.
  [[nodiscard]] static std::optional<FileBytes> Read(std::string_view path);

 private:
  // Room for size bytes, uninitialised; false when there is none.
  bool Allocate(std::size_t size);
  void Release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
  bool guarded_ = false;  // a mapping of the file itself
};

// The same content as a string, for callers that keep one.
[[nodiscard]] std::optional<std::string> ReadSmallFile(std::string_view path);

}  // namespace orvendal
