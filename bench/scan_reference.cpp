// The least a mailbox scan or fetch must do, as a process of its own so that
// it can be timed the same way as a server session:
//   scan_reference stat FOLDER   lists FOLDER and reads each entry's status
//                                without following links (readdir + fstatat)
//   scan_reference statx FOLDER  the same with statx, as the server asks
//   scan_reference open FOLDER   lists FOLDER and opens, measures and closes
//                                every entry (readdir + open + fstat + close)
//   scan_reference read FOLDER   lists FOLDER and opens, reads whole and
//                                closes every entry (readdir + open + read +
//                                close), the least a fetch of all must do
// Prints the number of regular files (of the files read, for read) and
// their total size.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// As large as the server's own reads of a message.
constexpr std::size_t kReadSize = 64 * 1024;

// Bytes of the file, read until a read comes back short; -1 when it cannot
// be opened or read.
std::int64_t ReadWhole(int dir_fd, const char* name, char* buffer) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  std::int64_t total = 0;
  ssize_t got = 0;
  do {
    got = ::read(fd, buffer, kReadSize);
    if (got > 0) total += got;
  } while (got == static_cast<ssize_t>(kReadSize));
  ::close(fd);
  return got < 0 ? -1 : total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 3 ? argv[1] : "";
  if (mode != "stat" && mode != "statx" && mode != "open" && mode != "read") {
    std::fprintf(stderr, "usage: scan_reference stat|statx|open|read FOLDER\n");
    return 2;
  }
  DIR* dir = ::opendir(argv[2]);
  if (dir == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  const int dir_fd = ::dirfd(dir);
  static char buffer[kReadSize];
  std::int64_t files = 0;
  std::int64_t total = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (mode == "read") {
      const std::int64_t size = ReadWhole(dir_fd, entry->d_name, buffer);
      if (size < 0) continue;
      ++files;
      total += size;
      continue;
    }
    struct stat status {};
    if (mode == "open") {
      const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const bool measured = ::fstat(fd, &status) == 0;
      ::close(fd);
      if (!measured) continue;
    } else if (mode == "statx") {
      struct statx found {};
      constexpr unsigned kMask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_SIZE | STATX_INO;
      if (::statx(dir_fd, entry->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kMask, &found) != 0) continue;
      status.st_mode = found.stx_mode;
      status.st_size = static_cast<off_t>(found.stx_size);
    } else if (::fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (!S_ISREG(status.st_mode)) continue;
    ++files;
    total += status.st_size;
  }
  ::closedir(dir);
  std::printf("%lld %lld\n", static_cast<long long>(files), static_cast<long long>(total));
}
