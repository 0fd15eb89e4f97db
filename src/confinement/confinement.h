#pragma once

#include <string>

#include "config/settings.h"
#include "confinement/landlock_rules.h"

namespace orvendal {

// What a confinement step put in place; best effort, so any part may be
// missing on an older kernel or in a sanitizer build.
struct ConfinementReport {
  int landlock_abi = 0;         // the kernel's, 0 when it has none
  bool landlock_applied = false;
  bool syscall_filter_installed = false;
  int landlock_error = 0;  // errno of the ABI query when the ABI is 0
  // A Landlock rule could not be made: nothing was put in place, and the
  // session must not go on (RefusalLogLine says why).
  bool rule_missing = false;
  LandlockFailure rule_failure{};
};

// The log line of a report with rule_missing.
[[nodiscard]] std::string RefusalLogLine(const ConfinementReport& report);

// Step one, once the settings and the user table are read and before the
// greeting. From here on the process may touch only what a session needs
// before and at its login: beneath the folder that holds the mailboxes
// (MailDirRoot of the MAILDIR template) read, list, create, write, truncate,
// remove and move files; in the log file's folder create, append to and
// truncate files; and nothing else of the file system. No new programs or
// processes, no sockets (the system-call filter and, from ABI 4, Landlock),
// signals and abstract sockets only within the session (ABI 6). At LOGLEVEL
// 4 and above the log says what was put in place.
ConfinementReport ConfineBeforeGreeting(const Settings& settings);

// Step two, right after a successful login has taken the mailbox lock:
// narrows the file system to the user's mailbox folder (folder_fd, as the
// login found it; the same rights) and the log file's folder.
ConfinementReport ConfineToMailbox(const Settings& settings, int folder_fd);
// The same for the folder settings.mail_dir names, links followed.
ConfinementReport ConfineToMailbox(const Settings& settings);

// The log line for a report, e.g. "Confinement: Landlock ABI 7, system-call
// filter on."; anything left out is named.
[[nodiscard]] std::string DescribeConfinement(const ConfinementReport& report);

// Whether Landlock is used on a kernel of this ABI with these settings: ABI
// 1 cannot allow a move between folders, so KEEPMAILS needs ABI 2.
[[nodiscard]] bool LandlockUsable(int abi, const Settings& settings);

}  // namespace orvendal
