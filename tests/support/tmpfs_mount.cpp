/*
 * Gives tests small file systems of their own: tmpfs mounts, read-only bind mounts and a filler
 * that uses up the space. WhyNoPrivateMounts has to come first, because the later mounts stay out
 * of the host's view only in the namespace it sets up. Each mount class keeps in mounted_ whether
 * its mount succeeded, and its destructor undoes nothing else.
 */
#include "support/tmpfs_mount.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace orvendal::testing {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it has to run before another call can change it.
std::string SystemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::optional<std::string> WhyNoPrivateMounts() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "mounting a test file system needs root";
    if (::unshare(CLONE_NEWNS) != 0) return SystemError("no mount namespace of its own (unshare)");
    // A new mount namespace keeps the sharing of the old one, so without this step mounts made
    // here could still spread to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return SystemError("mounts cannot be made private");
    }
    return std::nullopt;
  }();
  return reason;
}

TmpfsMount::TmpfsMount(const fs::path& folder, std::string_view options) : folder_(folder) {
  fs::create_directories(folder_);
  const std::string data = "mode=0755," + std::string(options);
  mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) == 0;
  if (!mounted_) ADD_FAILURE() << SystemError("mount tmpfs") << " on " << folder_;
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH takes the mount out of the tree at once, even while files on it are still open.
  if (mounted_ && ::umount2(folder_.c_str(), MNT_DETACH) != 0) ADD_FAILURE() << SystemError("umount");
}

void RemountReadOnly(const fs::path& folder) {
  // With MS_BIND the remount changes the flags of this one mount, not of the file system beneath
  // it.
  if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    ADD_FAILURE() << SystemError("remount read-only") << ": " << folder;
  }
}

ReadOnlyBind::ReadOnlyBind(const fs::path& folder) : folder_(folder) {
  mounted_ = ::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  if (!mounted_) {
    ADD_FAILURE() << SystemError("bind mount") << ": " << folder_;
    return;
  }
  // A second step is needed because Linux ignores MS_RDONLY when a bind mount is first made.
  RemountReadOnly(folder_);
}

ReadOnlyBind::~ReadOnlyBind() {
  if (mounted_ && ::umount2(folder_.c_str(), MNT_DETACH) != 0) ADD_FAILURE() << SystemError("umount");
}

std::size_t FillFileSystem(const fs::path& filler) {
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << SystemError("open filler") << ": " << filler;
    return 0;
  }
  static const std::string kBlock(4096, 'f');
  std::size_t total = 0;
  // Whole pages first, then single bytes for what is left of the last one.
  for (std::size_t chunk : {kBlock.size(), std::size_t{1}}) {
    for (;;) {
      const ssize_t written = ::write(fd, kBlock.data(), chunk);
      if (written <= 0) break;
      total += static_cast<std::size_t>(written);
    }
  }
  // errno still comes from the write that ended the last loop, so this check must stay ahead of
  // close.
  EXPECT_EQ(errno, ENOSPC) << "the filler stopped for another reason";
  ::close(fd);
  return total;
}

}  // namespace orvendal::testing
