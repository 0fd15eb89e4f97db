#pragma once

#include <cstdint>

#include "config/settings.h"
#include "mailbox/mailbox_folder.h"
#include "mailbox/message_table.h"
#include "session/session.h"

namespace orvendal {

// Removes every marked message from the mailbox's new/ or, with KEEPMAILS,
// moves it into cur/ under the same name, in ascending order, through new/'s
// descriptor of the login and cur/'s, opened beneath the mailbox folder at
// the first move (a missing cur/, or one that is a link, fails every move).
// Each failure is logged and leaves that file where it was. Returns how many
// succeeded.
[[nodiscard]] std::int64_t UpdateMailbox(const MessageTable& messages, const MailboxFolder& mailbox,
                                         const Settings& settings);

// QUIT of a logged-in session: the update, the release of the lock, the
// farewell and the end of the process.
[[noreturn]] void QuitWithUpdate(Session& session);

}  // namespace orvendal
