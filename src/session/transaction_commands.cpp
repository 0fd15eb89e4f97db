#include "session/transaction_commands.h"

#include <array>

#include "common/text_conversions.h"
#include "config/event_log.h"
#include "mailbox/mailbox_lock.h"
#include "session/capabilities.h"
#include "session/command_table.h"

namespace orvendal {
namespace {

using TransactionHandler = void (*)(Session&, std::string_view line);

void AnswerQuit(Session& session, std::string_view) {
  WriteLog(session.settings, "Quit command received.");
  if (!UnlockMailbox(session.settings.mail_dir)) {
    WriteLog(session.settings, "ERROR: Unlocking the account " + session.current_user + " failed!");
  }
  session.holds_lock = false;
  session.client.WriteResponse("+OK See you later!\r\n");
  EndProcess(session.client);
}

void AnswerCapa(Session& session, std::string_view) { SendCapabilities(session); }

void AnswerUnknown(Session& session, std::string_view) {
  session.client.WriteResponse("-ERR Unrecognised command!\r\n");
}

constexpr std::array<CommandRow<TransactionHandler>, 3> kTransactionCommands{{
    {"QUIT", AnswerQuit},
    {"CAPA", AnswerCapa},
    {{}, AnswerUnknown},
}};

}  // namespace

void DispatchTransactionRequest(Session& session, std::string_view line) {
  const std::string command = UpperText(NthField(line, 1, ' '));
  FindCommand(std::span<const CommandRow<TransactionHandler>>(kTransactionCommands), command)(session, line);
}

}  // namespace orvendal
