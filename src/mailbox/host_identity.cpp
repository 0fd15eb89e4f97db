/*
 * Gathers three independent marks of the running kernel and container from uname and /proc. A
 * source that fails leaves its own string empty and the others are still tried, so Known() tells
 * whether the result is complete.
 */
#include "mailbox/host_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "common/text_conversions.h"
#include "common/unique_fd.h"

namespace orvendal {
namespace {

// A boot id is 36 characters and a line end; anything longer is cut.
constexpr std::size_t kMaxBootIdLength = 64;

std::string ReadBootId() {
  const UniqueFd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  char buffer[kMaxBootIdLength];
  ssize_t got;
  // A signal may interrupt the read before any byte arrives; only that error is retried, and any
  // other ends the loop and gives an empty id.
  while ((got = ::read(fd.Get(), buffer, sizeof buffer)) < 0 && errno == EINTR) {
  }
  if (got <= 0) return {};
  std::string_view text(buffer, static_cast<std::size_t>(got));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

HostIdentity ReadHostIdentity() {
  HostIdentity identity;
  struct utsname names {};
  if (::uname(&names) == 0) identity.host_name = names.nodename;
  identity.boot_id = ReadBootId();
  struct stat status {};
  if (::stat("/proc/self/ns/pid", &status) == 0) {
    identity.pid_namespace = IntToText(static_cast<std::int64_t>(status.st_ino));
  }
  return identity;
}

}  // namespace orvendal
