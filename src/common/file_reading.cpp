/*
 * Loads whole files into a buffer that has one owner. Read picks the route from fstat: streams are
 * collected to their end, large regular files are mapped and guarded, and the rest, or a mapping
 * that fails, go through Allocate and a read loop. The two flags record how the memory was
 * obtained, and Release relies on them to give it back the same way.
 */
#include "common/file_reading.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "common/truncation_guard.h"
#include "common/unique_fd.h"

namespace orvendal {

FileBytes::FileBytes(std::string_view bytes) {
  if (!Allocate(bytes.size())) std::abort();  // out of memory, as a std::string copy would end
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  size_ = bytes.size();
}

// Exchanging every field leaves the source empty, so its destructor frees nothing.
FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)),
      guarded_(std::exchange(other.guarded_, false)) {}

// The parameter is already a copy or a moved value, so swapping cannot fail. The old memory leaves
// with it when it is destroyed, which also makes self-assignment harmless.
FileBytes& FileBytes::operator=(FileBytes other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(mapped_, other.mapped_);
  std::swap(guarded_, other.guarded_);
  return *this;
}

FileBytes::~FileBytes() { Release(); }

// Sets only the capacity; size_ stays 0 until the caller has filled the bytes. Size 0 succeeds
// with a null pointer.
bool FileBytes::Allocate(std::size_t size) {
  Release();
  if (size == 0) return true;
  if (size >= kMappedFromSize) {
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (memory == MAP_FAILED) return false;
    data_ = static_cast<char*>(memory);
    mapped_ = true;
  } else {
    data_ = static_cast<char*>(std::malloc(size));
    if (data_ == nullptr) return false;
  }
  capacity_ = size;
  return true;
}

void FileBytes::Release() {
  if (data_ != nullptr) {
    // The guard must go before munmap: the kernel may hand the same addresses to another mapping,
    // which a stale guard would then cover.
    if (guarded_) UnguardMapping(data_);
    if (mapped_) {
      ::munmap(data_, capacity_);
    } else {
      std::free(data_);
    }
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = guarded_ = false;
}

std::optional<FileBytes> FileBytes::Read(std::string_view path) {
  const std::string terminated(path);
  UniqueFd fd(::open(terminated.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0 || S_ISDIR(status.st_mode)) return std::nullopt;

  if (!S_ISREG(status.st_mode)) {
    // Nothing tells the size of a FIFO or device: read it to its end.
    std::string content;
    char buffer[8192];
    for (;;) {
      const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
      if (got > 0) {
        content.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        return FileBytes(content);
      } else if (errno != EINTR) {
        return std::nullopt;
      }
    }
  }

  // A regular file ends at the size it had when it was opened.
  FileBytes bytes;
  const auto size = static_cast<std::size_t>(status.st_size);
  // A file of 65536 bytes is mapped, one of 65535 is read. A failed mapping or a full guard table
  // is no error, since the read below still serves.
  if (size >= kMappedFromSize) {
    void* memory = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.Get(), 0);
    if (memory != MAP_FAILED) {
      if (GuardMapping(memory, size)) {
        bytes.data_ = static_cast<char*>(memory);
        bytes.size_ = bytes.capacity_ = size;
        bytes.mapped_ = bytes.guarded_ = true;
        return bytes;
      }
      ::munmap(memory, size);
    }
  }
  // Read into one buffer of that size, usually filled by one read, and no
  // read to find the end.
  if (!bytes.Allocate(static_cast<std::size_t>(status.st_size))) return std::nullopt;
  // A read may return fewer bytes than asked, so each one continues at size_. Bytes appended after
  // fstat are left out, because capacity_ is fixed; an empty file skips the loop.
  while (bytes.size_ < bytes.capacity_) {
    const ssize_t got = ::read(fd.Get(), bytes.data_ + bytes.size_, bytes.capacity_ - bytes.size_);
    if (got > 0) {
      bytes.size_ += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;  // it shrank meanwhile
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  return bytes;
}

std::optional<std::string> ReadSmallFile(std::string_view path) {
  const std::optional<FileBytes> bytes = FileBytes::Read(path);
  if (!bytes) return std::nullopt;
  // Copies the bytes out, as the view dies with the FileBytes.
  return std::string(bytes->View());
}

}  // namespace orvendal
