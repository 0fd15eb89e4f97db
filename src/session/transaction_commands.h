#pragma once

#include <string_view>

#include "session/session.h"

namespace orvendal {

// Answers one request of the transaction state.
void DispatchTransactionRequest(Session& session, std::string_view line);

}  // namespace orvendal
