#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mailbox/host_identity.h"

namespace orvendal {

// Only this many bytes of the lock file's first line are looked at.
inline constexpr std::size_t kMaxLockTextLength = 256;
// Only this many bytes of a lock file are read: the first line and the
// owner's identity fit well within it.
inline constexpr std::size_t kMaxLockFileSize = 1024;

// " <pid>\n", then the owner's identity on three lines of their own:
// "host <name>\n", "boot <boot id>\n", "pidns <inode>\n". The first line is
// what people and older tools read. An identity that is not known whole
// gives the first line alone.
[[nodiscard]] std::string FormatLockFile(long pid, const HostIdentity& owner);

struct LockFileContent {
  std::string lock_text;               // the first line, trimmed
  std::optional<HostIdentity> owner;   // nothing: a lock of the PID-only kind
};

// Reads what FormatLockFile writes, from the first kMaxLockFileSize bytes
// of a lock file. A lock whose lines 2 to 4 are not the three identity lines
// with a value each is of the PID-only kind.
[[nodiscard]] LockFileContent ParseLockFile(std::string_view bytes);

}  // namespace orvendal
