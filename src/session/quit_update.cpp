#include "session/quit_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/text_conversions.h"
#include "common/unique_fd.h"
#include "config/event_log.h"
#include "mailbox/mailbox_lock.h"

namespace orvendal {
namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Moves new/NAME into cur/ under the same name, replacing a file already
// there, except when new/NAME is a symbolic link to that very file: the
// message then lies where the move would put it, and only the link goes
// (renaming the link over its own target would lose the message).
bool MoveIntoCur(int new_fd, int cur_fd, const char* name) {
  if (::renameat2(new_fd, name, cur_fd, name, RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) {
    struct stat entry {};
    struct stat target {};
    struct stat existing {};
    if (::fstatat(new_fd, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode) &&
        ::fstatat(new_fd, name, &target, 0) == 0 && ::fstatat(cur_fd, name, &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(target, existing)) {
      return ::unlinkat(new_fd, name, 0) == 0;
    }
  } else if (errno != EINVAL && errno != ENOSYS) {
    return false;  // EINVAL, ENOSYS: no RENAME_NOREPLACE here; a plain rename does
  }
  return ::renameat(new_fd, name, cur_fd, name) == 0;
}

}  // namespace

std::int64_t UpdateMailbox(const MessageTable& messages, const MailboxFolder& mailbox, const Settings& settings) {
  const std::string new_folder = settings.mail_dir + "new/";
  const std::string cur_folder = settings.mail_dir + "cur/";
  std::int64_t done = 0;
  UniqueFd cur;  // opened at the first move
  bool cur_opened = false;
  for (std::int64_t number = 1; number <= messages.Count(); ++number) {
    if (!messages.Marked(number)) continue;
    RefreshLockIfDue();
    const char* name = messages.FileNameText(number);
    if (settings.keep_mails) {
      if (!cur_opened) {
        cur = mailbox.OpenCur();
        cur_opened = true;
      }
      if (cur && MoveIntoCur(mailbox.NewFd(), cur.Get(), name)) {
        ++done;
      } else {
        WriteLog(settings, "ERROR: Could not move " + new_folder + name + " to " + cur_folder + name + "!");
      }
    } else if (::unlinkat(mailbox.NewFd(), name, 0) == 0) {
      ++done;
    } else {
      WriteLog(settings, "ERROR: Could not remove " + new_folder + name + "!");
    }
  }
  return done;
}

void QuitWithUpdate(Session& session) {
  WriteLog(session.settings, "Quit command received.");
  const std::int64_t deleted = UpdateMailbox(session.messages, session.mailbox, session.settings);
  if (!UnlockMailbox(session.settings.mail_dir)) {
    WriteLog(session.settings, "ERROR: Unlocking the account " + session.current_user + " failed!");
  }
  session.holds_lock = false;
  if (deleted < 1) {
    session.client.WriteResponse("+OK See you later!\r\n");
  } else {
    WriteLog(session.settings, IntToText(deleted) + " message(s) deleted.");
    session.client.WriteResponse("+OK " + IntToText(deleted) + " message(s) deleted in this session. See you later!\r\n");
  }
  EndProcess(session.client);
}

}  // namespace orvendal
