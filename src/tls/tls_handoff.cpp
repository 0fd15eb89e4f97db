#include "tls/tls_handoff.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "tls/tls_link.h"

// Compiled into the executable without the TLS library only (not part of
// the tls layer), in place of tls_built_in.cpp.

namespace orvendal {
namespace {

// Why the hand-over did not happen, for TlsLink::Make to report.
std::string& HandOffFailure() {
  static std::string failure = "this server is built without TLS.";
  return failure;
}

// The executable with TLS: beside this one, its name with "-tls" appended.
std::string TlsExecutablePath() {
  std::array<char, PATH_MAX> own{};
  const ssize_t length = ::readlink("/proc/self/exe", own.data(), own.size() - 1);
  if (length <= 0) return {};
  return std::string(own.data(), static_cast<std::size_t>(length)) + "-tls";
}

}  // namespace

void HandOffTlsSession(bool tls_wanted, char* const* arguments) {
  if (!tls_wanted) return;
  const std::string path = TlsExecutablePath();
  if (path.empty()) {
    HandOffFailure() = "the TLS build of this server cannot be found: /proc/self/exe: " +
                       std::string(std::strerror(errno)) + ".";
    return;
  }
  char* const only_name[] = {const_cast<char*>(path.c_str()), nullptr};
  (void)::execv(path.c_str(), arguments != nullptr && arguments[0] != nullptr ? arguments : only_name);
  HandOffFailure() = "the TLS build of this server, " + path + ", cannot be started: " +
                     std::string(std::strerror(errno)) + ".";
}

TlsLink::Made TlsLink::Make(const std::string&, const std::string&, const std::string&) {
  return Made{nullptr, HandOffFailure(), {}};
}

}  // namespace orvendal
