#include "session/authorization_commands.h"

#include <array>

#include "common/text_conversions.h"
#include "config/event_log.h"
#include "session/capabilities.h"
#include "session/command_table.h"

namespace orvendal {
namespace {

using AuthorizationHandler = void (*)(Session&, std::string_view line);

void AnswerUser(Session& session, std::string_view line) {
  if (NthField(line, 2, ' ').empty()) {
    session.client.WriteResponse("-ERR Missing argument!\r\n");
  } else if (!NthField(line, 3, ' ').empty()) {
    session.client.WriteResponse("-ERR Too many arguments!\r\n");
  } else {
    session.state = SessionState::kUserGiven;
    session.current_user = std::string(NthField(line, 2, ' '));
    session.client.WriteResponse("+OK Tell me more.\r\n");
  }
}

void AnswerQuit(Session& session, std::string_view) {
  session.client.WriteResponse("+OK See you later!\r\n");
  WriteLog(session.settings, "Quit command received");
  EndProcess(session.client);
}

void AnswerCapa(Session& session, std::string_view) { SendCapabilities(session); }

void AnswerLast(Session& session, std::string_view) {
  session.client.WriteResponse("-ERR The LAST command is obsolete. Go get a modern POP3 client!\r\n");
}

void AnswerNope(Session& session, std::string_view) {
  session.client.WriteResponse("-ERR Nope, that doesn't work.\r\n");
}

void AnswerNopeExpectingPass(Session& session, std::string_view) {
  session.client.WriteResponse("-ERR Nope, that doesn't work. What about a PASS now?\r\n");
}

constexpr std::array<CommandRow<AuthorizationHandler>, 5> kStartCommands{{
    {"USER", AnswerUser},
    {"QUIT", AnswerQuit},
    {"CAPA", AnswerCapa},
    {"LAST", AnswerLast},
    {{}, AnswerNope},
}};

constexpr std::array<CommandRow<AuthorizationHandler>, 4> kUserGivenCommands{{
    {"QUIT", AnswerQuit},
    {"CAPA", AnswerCapa},
    {"LAST", AnswerLast},
    {{}, AnswerNopeExpectingPass},
}};

}  // namespace

void DispatchAuthorizationRequest(Session& session, std::string_view line) {
  const std::string command = UpperText(NthField(line, 1, ' '));
  const std::span<const CommandRow<AuthorizationHandler>> table =
      session.state == SessionState::kStart ? std::span<const CommandRow<AuthorizationHandler>>(kStartCommands)
                                            : std::span<const CommandRow<AuthorizationHandler>>(kUserGivenCommands);
  FindCommand(table, command)(session, line);
}

}  // namespace orvendal
