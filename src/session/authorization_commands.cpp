/*
 * Answers the requests a client may send before it is logged in. DispatchAuthorizationRequest
 * takes the first word of the line, refuses the login words while TLS must come first, and
 * otherwise calls the handler that the current state's table gives. USER stores the name and moves
 * the session to UserGiven, whose table holds PASS. PASS and APOP fill current_user and
 * client_secret before CheckSessionCredentials reads them, then leave the state change and the
 * answer to AcceptLogin or RejectLogin.
 */
#include "session/authorization_commands.h"

#include <array>

#include "common/text_conversions.h"
#include "config/event_log.h"
#include "session/auth_command.h"
#include "session/capabilities.h"
#include "session/command_table.h"
#include "session/login_sequences.h"
#include "session/tls_start.h"

namespace orvendal {
namespace {

using AuthorizationHandler = void (*)(Session&, std::string_view line);

// The name is stored without a look at the user table, so known and unknown names get the same
// answer here.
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

// Field 3 is tested first, so a password with a blank inside is refused, and so is "PASS  secret",
// whose two blanks leave field 2 empty and put the word in field 3. Either refusal keeps
// UserGiven, so PASS can be sent again.
void AnswerPass(Session& session, std::string_view line) {
  if (!NthField(line, 3, ' ').empty()) {
    session.client.WriteResponse("-ERR Too many arguments!\r\n");
  } else if (NthField(line, 2, ' ').empty()) {
    session.client.WriteResponse("-ERR Missing argument!\r\n");
  } else {
    session.client_secret = std::string(NthField(line, 2, ' '));
    if (CheckSessionCredentials(session, LoginMethod::kPass)) {
      AcceptLogin(session, "Successfull (clear-text) authentication for user " + session.current_user);
    } else {
      RejectLogin(session, "Clear-text auth failed for user " + session.current_user + ".");
    }
  }
}

// Field 2 is not tested: after two blanks the name is empty and the word
// behind them is taken as the digest.
void AnswerApop(Session& session, std::string_view line) {
  if (NthField(line, 3, ' ').empty()) {
    session.client.WriteResponse("-ERR Missing argument!\r\n");
  } else if (!NthField(line, 4, ' ').empty()) {
    session.client.WriteResponse("-ERR Too many arguments!\r\n");
  } else {
    session.current_user = std::string(NthField(line, 2, ' '));
    session.client_secret = std::string(NthField(line, 3, ' '));
    if (CheckSessionCredentials(session, LoginMethod::kApop)) {
      AcceptLogin(session, "Successfull APOP authentication for user " + session.current_user);
    } else {
      RejectLogin(session, "APOP auth failed for user " + session.current_user + ".");
    }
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

// The row with the empty word must stay last: FindCommand returns it for whatever the others do
// not name, such as PASS before USER.
constexpr std::array<CommandRow<AuthorizationHandler>, 8> kStartCommands{{
    {"USER", AnswerUser},
    {"STLS", AnswerStls},
    {"QUIT", AnswerQuit},
    {"CAPA", AnswerCapa},
    {"APOP", AnswerApop},
    {"AUTH", AnswerAuth},
    {"LAST", AnswerLast},
    {{}, AnswerNope},
}};

// USER, APOP and AUTH have no row here and get the hint to send PASS; a failed PASS puts the state
// back to Start.
constexpr std::array<CommandRow<AuthorizationHandler>, 6> kUserGivenCommands{{
    {"PASS", AnswerPass},
    {"STLS", AnswerStls},
    {"QUIT", AnswerQuit},
    {"CAPA", AnswerCapa},
    {"LAST", AnswerLast},
    {{}, AnswerNopeExpectingPass},
}};

}  // namespace

void DispatchAuthorizationRequest(Session& session, std::string_view line) {
  const std::string command = UpperText(NthField(line, 1, ' '));
  // Tested before the table, so PASS gets this refusal even in Start, where no row names it.
  if (LoginNeedsTls(session) && (command == "USER" || command == "PASS" || command == "APOP" || command == "AUTH")) {
    RefuseLoginBeforeTls(session);
    return;
  }
  // The arrays differ in size, so each is made a span to give both branches one type.
  const std::span<const CommandRow<AuthorizationHandler>> table =
      session.state == SessionState::kStart ? std::span<const CommandRow<AuthorizationHandler>>(kStartCommands)
                                            : std::span<const CommandRow<AuthorizationHandler>>(kUserGivenCommands);
  FindCommand(table, command)(session, line);
}

}  // namespace orvendal
