// The least a mailbox scan must do, as a process of its own so that it can be
// timed the same way as a server session:
//   scan_reference stat FOLDER   lists FOLDER and reads each entry's status
//                                without following links (readdir + fstatat)
//   scan_reference open FOLDER   lists FOLDER and opens, measures and closes
//                                every entry (readdir + open + fstat + close)
// Prints the number of regular files and their total size.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "stat") != 0 && std::strcmp(argv[1], "open") != 0)) {
    std::fprintf(stderr, "usage: scan_reference stat|open FOLDER\n");
    return 2;
  }
  const bool open_each = std::strcmp(argv[1], "open") == 0;
  DIR* dir = ::opendir(argv[2]);
  if (dir == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  const int dir_fd = ::dirfd(dir);
  std::int64_t files = 0;
  std::int64_t total = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat status {};
    if (open_each) {
      const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const bool measured = ::fstat(fd, &status) == 0;
      ::close(fd);
      if (!measured) continue;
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
