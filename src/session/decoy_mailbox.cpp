/*
 * Plays an empty mailbox for a client that was told its login succeeded. Each request is read
 * through the guarded intake, held for the pause, then matched by its first word against a fixed
 * table. The handlers get only the session, so arguments cannot change an answer. The loop has no
 * exit of its own; QUIT leaves by ending the process.
 */
#include "session/decoy_mailbox.h"

#include <array>

#include "common/pause.h"
#include "common/text_conversions.h"
#include "config/event_log.h"
#include "session/capabilities.h"
#include "session/command_table.h"
#include "session/request_intake.h"

namespace orvendal {
namespace {

using DecoyHandler = void (*)(Session&);

void AnswerNoSuchMessage(Session& session) { session.client.WriteResponse("-ERR No such message.\r\n"); }

void AnswerQuit(Session& session) {
  WriteLog(session.settings, "Quit command received. Connection closed.");
  session.client.WriteResponse("+OK See you later!\r\n");
  EndProcess(session.client);
}

// Every answer depends on the command word alone; arguments are never read.
constexpr std::array<CommandRow<DecoyHandler>, 12> kDecoyCommands{{
    {"STAT", [](Session& session) { session.client.WriteResponse("+OK 0 0\r\n"); }},
    {"TOP", AnswerNoSuchMessage},
    {"LIST", [](Session& session) { session.client.WriteResponse("+OK 0 messages.\r\n.\r\n"); }},
    {"RSET", [](Session& session) { session.client.WriteResponse("+OK State reset done.\r\n"); }},
    {"UIDL", AnswerNoSuchMessage},
    {"RETR", AnswerNoSuchMessage},
    {"DELE", AnswerNoSuchMessage},
    {"QUIT", AnswerQuit},
    {"NOOP", [](Session& session) { session.client.WriteResponse("+OK Yup, still here.\r\n"); }},
    {"CAPA", [](Session& session) { SendCapabilities(session); }},
    {"LAST",
     [](Session& session) {
       session.client.WriteResponse("-ERR The LAST command is obsolete. Go get a modern POP3 client!\r\n");
     }},
    {{}, [](Session& session) { session.client.WriteResponse("-ERR Unrecognised command!\r\n"); }},
}};

}  // namespace

void RunDecoyMailbox(Session& session) {
  // SendCapabilities reads this state, so from here on CAPA leaves out USER and SASL, as it does
  // for any authenticated session.
  session.state = SessionState::kAuthenticated;
  WriteLog(session.settings, "The brute-forcer has been redirected into the fake mailbox.");
  session.client.WriteResponse("+OK Authentication OK.\r\n");
  for (;;) {
    const std::string line = NextGuardedRequest(session);
    Pause(kDecoyPause);
    // The table compares words exactly, so "quit" has to become "QUIT" to find its row.
    const std::string command = UpperText(NthField(line, 1, ' '));
    // An empty or unknown word matches no named row and gets the last one, the
    // unrecognised-command answer.
    FindCommand(std::span<const CommandRow<DecoyHandler>>(kDecoyCommands), command)(session);
  }
}

}  // namespace orvendal
