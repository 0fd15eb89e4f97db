#pragma once

#include <string_view>

#include "auth/credential_check.h"
#include "session/session.h"

namespace orvendal {

// CheckAuth on the session's user table, APOP timestamp, CurrentUser,
// ClientSecret and MAILDIR; logs when the attempt's entry holds a hash too
// costly to run.
[[nodiscard]] bool CheckSessionCredentials(Session& session, LoginMethod method);

// A login whose credentials passed: logs the method's line, takes the
// mailbox lock and answers; when the lock cannot be had the client is told
// why and the process ends.
void AcceptLogin(Session& session, std::string_view log_line);

// Answers the client that the server cannot serve it now, "-ERR [SYS/PERM]
// INTERNAL SERVER ERROR. …", and ends the process: a user table that
// cannot be loaded, or a confinement that cannot be put in place whole.
[[noreturn]] void RefuseAsInternalError(Session& session);

// A login whose credentials failed: counts it, logs the method's line and
// answers, or leads the client into the decoy mailbox when the count
// reaches FAKEBOXTRAP.
void RejectLogin(Session& session, std::string_view log_line);

}  // namespace orvendal
