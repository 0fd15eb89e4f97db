#include "mailbox/mailbox_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/line_reading.h"
#include "common/process_id.h"
#include "common/text_conversions.h"
#include "common/unique_fd.h"
#include "config/event_log.h"

namespace orvendal {
namespace {

constexpr std::string_view kLockFileName = "lockfile";

// Holds an exclusive flock on the mailbox folder while it lives, so that
// concurrent logins read, test and write the lock file one at a time. A
// folder that cannot be opened (missing, or no read right) is not guarded.
class FolderGuard {
 public:
  explicit FolderGuard(const std::string& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) return;
    while (::flock(fd_.Get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  UniqueFd fd_;
};

// The first line of the lock file, trimmed; nothing when the file cannot be
// opened (absent, no permission, or a symbolic link). O_NONBLOCK keeps a
// FIFO planted there from stalling the login.
std::optional<std::string> ReadLockText(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  FdLineReader reader(fd.Get());
  std::string line;
  (void)reader.ReadLine(line, kMaxLockTextLength);
  return std::string(TrimText(line));
}

// Writes " <pid>\n" into a new or emptied lock file. A file left holding
// less than that is removed again, so that a full disk does not leave an
// empty lock behind that would refuse every later login.
bool WriteLockFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return false;
  const std::string content = " " + IntToText(ProcessId()) + "\n";
  ssize_t written;
  while ((written = ::write(fd.Get(), content.data(), content.size())) < 0 && errno == EINTR) {
  }
  const bool complete = written == static_cast<ssize_t>(content.size());
  if (!complete) ::unlink(path.c_str());
  return complete;
}

}  // namespace

LockOutcome LockMailbox(const Settings& settings) {
  const std::string path = settings.mail_dir + std::string(kLockFileName);
  const FolderGuard guard(settings.mail_dir);

  if (const std::optional<std::string> lock_text = ReadLockText(path)) {
    if (lock_text->empty()) {
      WriteLog(settings, "Unable to retrieve the content of the LOCK at " + path + ". Connection aborted.");
      return LockOutcome::kUnreadable;
    }
    if (ProcessAlive(RoundToInt(TextToNumber(*lock_text)))) {
      WriteLog(settings, "Connection closed: mailbox already LOCKed (" + path + ") by PID " + *lock_text + ".");
      return LockOutcome::kInUse;
    }
    WriteLog(settings, "Invalid lock detected (PID " + *lock_text + "). This lock has been ignored.");
  }

  if (!WriteLockFile(path)) {
    WriteLog(settings, "ERROR: Couldn't write a LOCK (" + path + ")! Connection closed.");
    return LockOutcome::kWriteFailed;
  }
  return LockOutcome::kTaken;
}

bool UnlockMailbox(std::string_view mail_dir) {
  const std::string path = std::string(mail_dir) + std::string(kLockFileName);
  return ::unlink(path.c_str()) == 0;
}

bool ProcessAlive(std::int32_t pid) {
  const std::string path = "/proc/" + IntToText(pid);
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace orvendal
