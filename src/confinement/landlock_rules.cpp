/*
 * Builds a Landlock ruleset through raw system calls and puts it in force. The ABI number decides
 * which rights the ruleset handles, and a handled right is denied wherever no rule grants it.
 * RestrictWithLandlock creates the ruleset, adds the path rules and enforces it last, so an
 * earlier return restricts nothing.
 */
#include "confinement/landlock_rules.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/unique_fd.h"

namespace orvendal {
namespace {

using namespace landlock;

// The kernel's structures, with the fields of every ABI up to the newest
// known; an older kernel accepts the longer form as long as the fields it
// does not know are zero.
struct RulesetAttributes {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

// Packed to the 12 bytes the kernel declares; natural alignment would pad it to 16.
struct __attribute__((packed)) PathBeneathAttributes {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

constexpr unsigned kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

// The file-system rights each ABI adds, one row per ABI.
constexpr std::uint64_t kFileSystemRightsAddedBy[] = {
    0,
    kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg |
        kMakeSock | kMakeFifo | kMakeBlock | kMakeSym,
    kRefer,
    kTruncate,
    0,
    kIoctlDev,
    0,
    0,
};
// The table is indexed by ABI, with row 0 empty, so raising kNewestKnownAbi without adding a row
// stops the build.
static_assert(std::size(kFileSystemRightsAddedBy) == kNewestKnownAbi + 1);

}  // namespace

LandlockHandled HandledRightsForAbi(int abi) {
  LandlockHandled handled;
  abi = std::min(abi, kNewestKnownAbi);
  // Rights add up: ABI 3 gets rows 1 to 3, ABI 9 is cut to 7, and 0 or less adds nothing.
  for (int level = 1; level <= abi; ++level) handled.file_system |= kFileSystemRightsAddedBy[level];
  if (abi >= 4) handled.network = kBindTcp | kConnectTcp;
  if (abi >= 6) handled.scopes = kScopeAbstractUnixSocket | kScopeSignal;
  return handled;
}

LandlockSupport QueryLandlock() {
  // Asked once; both steps of a session need it.
  static const LandlockSupport support = [] {
    const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    if (version > 0) return LandlockSupport{static_cast<int>(version), 0};
    return LandlockSupport{0, version < 0 ? errno : 0};
  }();
  return support;
}

LandlockResult RestrictWithLandlock(int abi, std::span<const LandlockPathRule> rules, LandlockFailure& failure) {
  const LandlockHandled handled = HandledRightsForAbi(abi);
  if (handled.file_system == 0) return LandlockResult::kNotApplied;
  const auto missing = [&](const std::string& path, int error) {
    failure = {path, error};
    return LandlockResult::kRuleMissing;
  };
  const RulesetAttributes attributes{handled.file_system, handled.network, handled.scopes};
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
  if (!ruleset) {
    const bool short_of_resources = errno == EMFILE || errno == ENFILE || errno == ENOMEM;
    return short_of_resources ? missing({}, errno) : LandlockResult::kNotApplied;
  }

  for (const LandlockPathRule& rule : rules) {
    // O_PATH needs no read permission on the target. A descriptor given in the rule is not
    // wrapped, so it stays open for the caller.
    UniqueFd opened(rule.fd < 0 ? ::open(rule.path.c_str(), O_PATH | O_CLOEXEC) : -1);
    const int folder = rule.fd < 0 ? opened.Get() : rule.fd;
    if (folder < 0) {
      if (errno == ENOENT) continue;
      return missing(rule.path, errno);
    }
    // The kernel rejects a rule with a right the ruleset does not handle: under ABI 1, kRefer and
    // kTruncate are cut here.
    const PathBeneathAttributes beneath{rule.access & handled.file_system, folder};
    // An empty set of rights would be refused too, and would fail the whole layer.
    if (beneath.allowed_access == 0) continue;
    if (::syscall(SYS_landlock_add_rule, ruleset.Get(), kRulePathBeneath, &beneath, 0) != 0) {
      return missing(rule.path, errno);
    }
  }
  return ::syscall(SYS_landlock_restrict_self, ruleset.Get(), 0) == 0 ? LandlockResult::kApplied
                                                                      : LandlockResult::kNotApplied;
}

}  // namespace orvendal
