#include "confinement/confinement.h"

#include <sys/prctl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/build_options.h"
#include "common/text_conversions.h"
#include "config/event_log.h"
#include "confinement/confinement_paths.h"
#include "confinement/landlock_rules.h"
#include "confinement/sanitizer_build.h"
#include "confinement/syscall_filter.h"

namespace orvendal {
namespace {

using namespace landlock;

// Beneath the mailboxes: read and list, the lock file (create, write,
// truncate, link or rename into place, remove), removal of messages and
// their move from new/ into cur/ (a message that is a symbolic link moves
// as one, which counts as making a link in cur/).
constexpr std::uint64_t kMailboxAccess =
    kReadFile | kReadDir | kWriteFile | kMakeReg | kMakeSym | kRemoveFile | kTruncate | kRefer;
// The log: created anew after a rotation, appended to, cut back after a
// short write.
constexpr std::uint64_t kLogFolderAccess = kWriteFile | kMakeReg | kTruncate;
// The passwd and group files, read where a message's mode bits ask which
// groups the mailbox's owner is in (the owner is known only after login).
constexpr std::uint64_t kAccountFileAccess = kReadFile;

// What kernels before an ABI leave out, by the ABI that added it, named
// for the log line.
struct LeftOut {
  int abi;
  const char* what;
};
constexpr std::array<LeftOut, 4> kAddedLater{{
    {3, "truncation"},
    {4, "TCP bind and connect"},
    {5, "device ioctl"},
    {6, "signal and abstract socket scoping"},
}};

bool SetNoNewPrivs() { return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0; }

ConfinementReport Restrict(const Settings& settings, const std::string& mailboxes, int mailboxes_fd) {
  ConfinementReport report;
  const LandlockSupport support = QueryLandlock();
  report.landlock_abi = support.abi;
  report.landlock_error = support.error;
  if (LandlockUsable(report.landlock_abi, settings)) {
    std::vector<LandlockPathRule> rules{
        {mailboxes, kMailboxAccess, mailboxes_fd},
        {LogFileFolder(settings.log_file), kLogFolderAccess},
        {std::string(kPasswdFilePath), kAccountFileAccess},
        {std::string(kGroupFilePath), kAccountFileAccess},
    };
    // The leak check at exit reads the process's own /proc folder.
    if (kAddressSanitizerBuild) rules.push_back({"/proc/self/", kReadFile | kReadDir});
    const LandlockResult result = RestrictWithLandlock(report.landlock_abi, rules, report.rule_failure);
    report.landlock_applied = result == LandlockResult::kApplied;
    report.rule_missing = result == LandlockResult::kRuleMissing;
  }
  return report;
}

}  // namespace

bool LandlockUsable(int abi, const Settings& settings) { return abi >= 2 || (abi == 1 && !settings.keep_mails); }

ConfinementReport ConfineBeforeGreeting(const Settings& settings) {
  if (!kConfinementEnabled) return {};
  // The time zone is read now, unless a log line has read it already (a
  // conversion reads it once; tzset would look at the file again); the log
  // and the greeting need it later.
  const std::time_t now = std::time(nullptr);
  std::tm local_time{};
  (void)::localtime_r(&now, &local_time);
  ConfinementReport report;
  // Both Landlock and the filter need no_new_privs; a session never runs
  // another program, so it loses nothing by it.
  if (SetNoNewPrivs()) {
    report = Restrict(settings, MailDirRoot(settings.mail_dir), -1);
    if (report.rule_missing) return report;
    report.syscall_filter_installed = InstallSyscallFilter();
  }
  if (settings.log_level >= 4) WriteLog(settings, DescribeConfinement(report));
  return report;
}

ConfinementReport ConfineToMailbox(const Settings& settings, int folder_fd) {
  if (!kConfinementEnabled) return {};
  return Restrict(settings, settings.mail_dir, folder_fd);
}

ConfinementReport ConfineToMailbox(const Settings& settings) { return ConfineToMailbox(settings, -1); }

std::string RefusalLogLine(const ConfinementReport& report) {
  const LandlockFailure& failure = report.rule_failure;
  const std::string what = failure.path.empty() ? "the Landlock ruleset could not be made" : failure.path + " could not be opened";
  return "ERROR: Confinement failed: " + what + " (" + std::strerror(failure.error) + ")! Connection closed.";
}

std::string DescribeConfinement(const ConfinementReport& report) {
  std::string line = "Confinement: ";
  if (report.landlock_applied) {
    line += "Landlock ABI " + IntToText(report.landlock_abi);
    const char* separator = " without ";
    for (const LeftOut& right : kAddedLater) {
      if (report.landlock_abi >= right.abi) continue;
      line += separator;
      line += right.what;
      separator = ", ";
    }
  } else if (report.landlock_abi > 0) {
    line += "Landlock left out (ABI " + IntToText(report.landlock_abi) + ")";
  } else if (report.landlock_error == 0 || report.landlock_error == ENOSYS) {
    line += "no Landlock in this kernel";
  } else if (report.landlock_error == EOPNOTSUPP) {
    line += "Landlock not enabled at boot";
  } else {
    // Refused by whoever filters this process's system calls.
    line += "Landlock refused (";
    line += std::strerror(report.landlock_error);
    line += ")";
  }
  if (report.syscall_filter_installed) {
    line += "; system-call filter on.";
  } else {
    line += SyscallFilterBuiltIn() ? "; system-call filter left out." : "; no system-call filter in this build.";
  }
  return line;
}

}  // namespace orvendal
