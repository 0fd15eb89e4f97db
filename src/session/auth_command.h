#pragma once

#include <string_view>

#include "session/session.h"

namespace orvendal {

// AUTH in the Start state: the mechanism list, or a login with PLAIN or LOGIN.
void AnswerAuth(Session& session, std::string_view line);

}  // namespace orvendal
