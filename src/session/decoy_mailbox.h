#pragma once

#include <chrono>

#include "session/session.h"

namespace orvendal {

// The wait before each answer of the decoy mailbox.
inline constexpr std::chrono::milliseconds kDecoyPause{250};

// Answers the failed login that reached FAKEBOXTRAP as a success and then
// plays an empty mailbox until QUIT. No mailbox, lock or message file is
// touched, and requests get no debug line. Never returns.
[[noreturn]] void RunDecoyMailbox(Session& session);

}  // namespace orvendal
