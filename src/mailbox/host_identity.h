#pragma once

#include <string>

namespace orvendal {

// What tells this server's lock files apart from those of other hosts, of
// earlier boots and of other containers on the same kernel.
struct HostIdentity {
  std::string host_name;      // the UTS node name
  std::string boot_id;        // /proc/sys/kernel/random/boot_id, new at every boot
  std::string pid_namespace;  // inode of /proc/self/ns/pid, in decimal

  // All three parts could be read.
  [[nodiscard]] bool Known() const { return !host_name.empty() && !boot_id.empty() && !pid_namespace.empty(); }
  bool operator==(const HostIdentity&) const = default;
};

// Reads the identity of this process's host: one uname, one small read and
// one stat. It is read once at start-up, before the session gives up its
// access to /proc; a part that cannot be read stays empty.
[[nodiscard]] HostIdentity ReadHostIdentity();

}  // namespace orvendal
