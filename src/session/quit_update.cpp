#include "session/quit_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/text_conversions.h"
#include "common/unique_fd.h"
#include "config/event_log.h"
#include "mailbox/mailbox_lock.h"

namespace orvendal {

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
      if (cur && ::renameat(mailbox.NewFd(), name, cur.Get(), name) == 0) {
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
