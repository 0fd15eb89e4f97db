#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvendal {

// Landlock access rights, as the kernel numbers them. The build machine's
// headers may be older than the kernel that runs the server, so the values
// live here.
namespace landlock {

inline constexpr std::uint64_t kExecute = 1ull << 0;
inline constexpr std::uint64_t kWriteFile = 1ull << 1;
inline constexpr std::uint64_t kReadFile = 1ull << 2;
inline constexpr std::uint64_t kReadDir = 1ull << 3;
inline constexpr std::uint64_t kRemoveDir = 1ull << 4;
inline constexpr std::uint64_t kRemoveFile = 1ull << 5;
inline constexpr std::uint64_t kMakeChar = 1ull << 6;
inline constexpr std::uint64_t kMakeDir = 1ull << 7;
inline constexpr std::uint64_t kMakeReg = 1ull << 8;
inline constexpr std::uint64_t kMakeSock = 1ull << 9;
inline constexpr std::uint64_t kMakeFifo = 1ull << 10;
inline constexpr std::uint64_t kMakeBlock = 1ull << 11;
inline constexpr std::uint64_t kMakeSym = 1ull << 12;
inline constexpr std::uint64_t kRefer = 1ull << 13;     // ABI 2
inline constexpr std::uint64_t kTruncate = 1ull << 14;  // ABI 3
inline constexpr std::uint64_t kIoctlDev = 1ull << 15;  // ABI 5

inline constexpr std::uint64_t kBindTcp = 1ull << 0;     // ABI 4
inline constexpr std::uint64_t kConnectTcp = 1ull << 1;  // ABI 4

inline constexpr std::uint64_t kScopeAbstractUnixSocket = 1ull << 0;  // ABI 6
inline constexpr std::uint64_t kScopeSignal = 1ull << 1;              // ABI 6

// The newest ABI whose rights this file knows; a newer kernel is asked for
// these only.
inline constexpr int kNewestKnownAbi = 7;

}  // namespace landlock

// What a Landlock layer denies unless a rule allows it: every right the
// given ABI knows.
struct LandlockHandled {
  std::uint64_t file_system = 0;
  std::uint64_t network = 0;
  std::uint64_t scopes = 0;

  bool operator==(const LandlockHandled&) const = default;
};

// The rights a kernel of the given ABI can enforce (all zero below 1).
[[nodiscard]] LandlockHandled HandledRightsForAbi(int abi);

// The kernel's answer to the ABI query: the ABI, or 0 and the query's errno
// (ENOSYS: a kernel without Landlock; EOPNOTSUPP: not enabled at boot;
// anything else, EPERM above all: refused, as a service manager's
// system-call filter may do).
struct LandlockSupport {
  int abi = 0;
  int error = 0;
};
[[nodiscard]] LandlockSupport QueryLandlock();

// The kernel's Landlock ABI, 0 when it has none or it was refused.
[[nodiscard]] inline int LandlockAbi() { return QueryLandlock().abi; }

// One folder (or file) and what may be done beneath it.
struct LandlockPathRule {
  std::string path;  // relative paths start at the working folder
  std::uint64_t access = 0;
  int fd = -1;  // when set, the folder itself, and path is not opened
};

enum class LandlockResult {
  kApplied,
  kNotApplied,   // the kernel refused the layer; the process is unchanged
  kRuleMissing,  // a rule could not be made (see LandlockFailure); nothing applied
};

// Why RestrictWithLandlock gave kRuleMissing: the path of the rule (empty
// when the ruleset itself could not be made) and the errno.
struct LandlockFailure {
  std::string path;
  int error = 0;
};

// Adds one Landlock layer to this process: beneath each rule's path its
// rights (cut to what the ABI handles), nothing elsewhere, no TCP bind or
// connect, signals and abstract sockets scoped, as far as the ABI goes. A
// path that does not exist needs no rule. Any other failure to open a
// rule's path or to add its rule, and a ruleset that cannot be made for
// want of descriptors or memory, leave the process unchanged: a layer with
// a rule missing would shut the session out of its mailbox and log. Needs
// no_new_privs set.
[[nodiscard]] LandlockResult RestrictWithLandlock(int abi, std::span<const LandlockPathRule> rules,
                                                  LandlockFailure& failure);

}  // namespace orvendal
