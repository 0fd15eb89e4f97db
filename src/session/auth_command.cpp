/*
 * Answers AUTH with the list of methods or with one login exchange. AnswerAuth chooses the
 * mechanism regardless of case and passes the whole line on. Both logins fill current_user and
 * client_secret, have CheckSessionCredentials judge them, and finish in AcceptLogin or
 * RejectLogin.
 */
#include "session/auth_command.h"

#include "common/text_conversions.h"
#include "session/login_sequences.h"
#include "session/request_intake.h"

namespace orvendal {
namespace {

// The credential text, from the AUTH line or, when the client sent none
// there, from the line that answers an empty continuation.
void LoginPlain(Session& session, std::string_view line) {
  std::string_view credential = NthField(line, 3, ' ');
  // Declared outside the branch because credential may view it until it is copied into
  // current_user.
  std::string answer;
  if (credential.empty()) {
    session.client.WriteResponse("+ \r\n");
    answer = NextGuardedRequest(session);
    credential = answer;
  } else if (!NthField(line, 4, ' ').empty()) {
    session.client.WriteResponse("-ERR Too many arguments!\r\n");
    return;
  }
  // The credential goes undivided into current_user. The secret is cleared so that none from an
  // earlier attempt is left for the check.
  session.current_user = std::string(credential);
  session.client_secret.clear();
  if (CheckSessionCredentials(session, LoginMethod::kPlain)) {
    AcceptLogin(session, "Successfull AUTH/PLAIN authentication for " + session.current_user + ".");
  } else {
    RejectLogin(session, "AUTH/PLAIN auth failed ().");
  }
}

void LoginWithPrompts(Session& session, std::string_view line) {
  // A first answer on the AUTH line is not taken here: "AUTH LOGIN abc" has a field 3 and is
  // refused before any prompt.
  if (!NthField(line, 3, ' ').empty()) {
    session.client.WriteResponse("-ERR Too many arguments!\r\n");
    return;
  }
  session.client.WriteResponse("+ TG9naW46\r\n");
  // The answers are told apart by order alone: the first is the user, the second the secret.
  session.current_user = NextGuardedRequest(session);
  session.client.WriteResponse("+ UGFzc3dvcmQ6\r\n");
  session.client_secret = NextGuardedRequest(session);
  if (CheckSessionCredentials(session, LoginMethod::kLogin)) {
    AcceptLogin(session, "Successfull AUTH/LOGIN authentication for " + session.current_user + ".");
  } else {
    RejectLogin(session, "AUTH/LOGIN auth failed (" + session.current_user + ").");
  }
}

}  // namespace

void AnswerAuth(Session& session, std::string_view line) {
  const std::string_view mechanism_field = NthField(line, 2, ' ');
  if (mechanism_field.empty()) {
    session.client.WriteResponse("+OK Supported methods:\r\nLOGIN\r\nPLAIN\r\n.\r\n");
    return;
  }
  const std::string mechanism = UpperText(mechanism_field);
  if (mechanism == "PLAIN") {
    LoginPlain(session, line);
  } else if (mechanism == "LOGIN") {
    LoginWithPrompts(session, line);
  } else {
    session.client.WriteResponse("-ERR Such SASL method is not supported.\r\n");
  }
}

}  // namespace orvendal
