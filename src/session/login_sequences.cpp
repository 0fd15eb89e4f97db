/*
 * Carries a login from the credential check to its outcome. CheckSessionCredentials gives the
 * verdict, and the caller then runs AcceptLogin or RejectLogin. Acceptance goes through folder
 * lookup, lock, confinement and opening the mailbox, and the client hears +OK only when all of
 * that is done; a failed lock or confinement ends the process instead. Rejection returns the
 * session to Start or hands it to the decoy mailbox.
 */
#include "session/login_sequences.h"

#include <limits>

#include "auth/password_hash.h"
#include "common/build_options.h"
#include "common/text_conversions.h"
#include "config/event_log.h"
#include "confinement/confinement.h"
#include "mailbox/mailbox_lock.h"
#include "session/decoy_mailbox.h"

namespace orvendal {
namespace {

// Called only for outcomes other than kTaken; that case is listed so that the switch names it, and
// shares the write-failure text.
std::string_view LockRefusal(LockOutcome outcome) {
  switch (outcome) {
    case LockOutcome::kUnreadable:
      return "-ERR [SYS/PERM] Unable to read a lock.\r\n";
    case LockOutcome::kInUse:
      return "-ERR [IN-USE] Unable to obtain a lock. You can't use several simulteanous sessions!\r\n";
    case LockOutcome::kWriteFailed:
    case LockOutcome::kTaken:
      break;
  }
  return "-ERR [SYS/PERM] Unable to write a lock.\r\n";
}

}  // namespace

bool CheckSessionCredentials(Session& session, LoginMethod method) {
  std::optional<std::string_view> refused_hash_user;
  const bool accepted = CheckAuth(session.users, session.apop_timestamp, method, session.current_user,
                                  session.client_secret, session.settings.mail_dir, &refused_hash_user);
  // Logged whatever the verdict is, since the client's answer does not tell the administrator why
  // the hash was not run. The whole-number division drops any part of a second.
  if (refused_hash_user) {
    WriteLog(session.settings, "The {CRYPT} password of user " + std::string(*refused_hash_user) +
                                   " is refused: its cost parameters ask for more than " +
                                   IntToText(static_cast<std::int64_t>(kMaxServedHashMicros / 1'000'000)) +
                                   " seconds a check; make a new hash with: orvendal-admin hash");
  }
  return accepted;
}

void AcceptLogin(Session& session, std::string_view log_line) {
  session.state = SessionState::kAuthenticated;
  WriteLog(session.settings, log_line);
  // The one descriptor of the mailbox folder serves its lock, its Landlock
  // rule and the mailbox itself; a folder behind a link counts as missing.
  FolderLookup folder = FindMailboxFolder(session.mail_root, session.settings.mail_dir);
  // This branch only logs. Control goes on to LockMailbox with the descriptor the lookup gave, and
  // its outcome picks the client's answer.
  if (folder.sight == FolderSight::kThroughLink) {
    WriteLog(session.settings, "ERROR: The mailbox folder " + session.settings.mail_dir +
                                   " is reached through a symbolic link below " + session.mail_root +
                                   "! It is not followed.");
  }
  const LockOutcome outcome = LockMailbox(session.settings, session.host, folder.fd.Get());
  if (outcome != LockOutcome::kTaken) {
    session.client.WriteResponse(LockRefusal(outcome));
    EndProcess(session.client);
  }
  session.holds_lock = true;
  session.client.Input().SetDeadline(std::nullopt);  // the login's time limit ends with it
  // A client that stops reading must not stop the lock's renewal.
  session.client.WaitForOutputWith(RefreshLockIfDue);
  const ConfinementReport confinement = ConfineToMailbox(session.settings, folder.fd.Get());
  // The lock is already held here, so it is given back and holds_lock cleared before
  // RefuseAsInternalError, which does not return.
  if (confinement.rule_missing) {
    (void)UnlockMailbox(session.settings.mail_dir);
    session.holds_lock = false;
    WriteLog(session.settings, RefusalLogLine(confinement));
    RefuseAsInternalError(session);
  }
  session.mailbox =
      MailboxFolder::Open(folder.fd.Get(), {std::string(kPasswdFilePath), std::string(kGroupFilePath)});
  // Comes after the lock, the confinement and Open, which all use this descriptor.
  folder.fd.Reset();
  session.client.WriteResponse("+OK Authentication passed.\r\n");
}

void RefuseAsInternalError(Session& session) {
  session.client.WriteResponse("-ERR [SYS/PERM] INTERNAL SERVER ERROR. Please come back later. Sorry.\r\n");
  EndProcess(session.client);
}

void RejectLogin(Session& session, std::string_view log_line) {
  // Stops at the largest value, because one more increment would overflow a signed integer.
  if (session.failed_logins < std::numeric_limits<std::int32_t>::max()) ++session.failed_logins;
  session.state = SessionState::kStart;
  WriteLog(session.settings, log_line);
  // Equality makes the trap spring at one exact count: with fake_box_trap at 3, the first two
  // failures get -ERR and the third enters the decoy, which never returns, so the refusal below is
  // not sent.
  if (session.failed_logins == session.settings.fake_box_trap) RunDecoyMailbox(session);
  session.client.WriteResponse("-ERR [AUTH] Authentication failed. Check carefully your login and password...\r\n");
}

}  // namespace orvendal
