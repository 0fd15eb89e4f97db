/*
 * Answers the requests a client sends after its login. Each line is parsed into a command word and
 * argument words, the word is looked up in a constant table, and the handler found there writes
 * the whole response. The handlers share the session's message table: DELE only sets marks in it
 * and RSET clears them, the listing commands skip numbers that MessageExists denies, and files are
 * not touched until QUIT passes the marks to UpdateMailbox.
 */
#include "session/transaction_commands.h"

#include <array>
#include <charconv>

#include "common/text_conversions.h"
#include "config/event_log.h"
#include "mailbox/message_table.h"
#include "session/capabilities.h"
#include "session/command_table.h"
#include "session/message_retrieval.h"
#include "session/quit_update.h"
#include "session/transaction_request.h"
#include "session/unique_ids.h"

namespace orvendal {
namespace {

using TransactionHandler = void (*)(Session&, const TransactionRequest&);

void LogDetail(const Session& session, std::string_view message) {
  // This threshold is one below that of the request's debug line, so level 2 records what the
  // commands did without the request lines themselves.
  if (session.settings.log_level > 1) WriteLog(session.settings, message);
}

// "number text\r\n", one line of a listing, built in a reused buffer.
std::string_view ListingLine(std::string& line, std::int64_t number, std::string_view text) {
  // 24 bytes hold any 64-bit number, which takes at most 20 characters with its sign. to_chars
  // adds no terminating nul, so the end pointer it returns marks the length.
  char digits[24];
  line.assign(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
  line += ' ';
  line += text;
  line += "\r\n";
  // The view points into the caller's buffer and holds only until the next call; number 3 with
  // text "1200" gives "3 1200" and the line end.
  return line;
}

void AnswerStat(Session& session, const TransactionRequest&) {
  std::int64_t count = 0;
  std::int64_t total = 0;
  for (std::int64_t number = 1; number <= session.messages.Count(); ++number) {
    // Skipped messages leave the numbering as it is: with sizes 100, 200 and 300 and message 2
    // skipped, the answer is "+OK 2 400".
    if (!MessageExists(session.messages, number)) continue;
    ++count;
    total += session.messages.Size(number);
  }
  LogDetail(session, "STAT command received. " + IntToText(count) + " messages reported to be in queue (" +
                         IntToText(total) + " bytes).");
  session.client.WriteResponse("+OK " + IntToText(count) + " " + IntToText(total) + "\r\n");
}

void AnswerList(Session& session, const TransactionRequest& request) {
  // Tested before word 1 is looked at, so "LIST 1 2" gets this answer whether or not message 1
  // exists.
  if (request.Present(2)) return session.client.WriteResponse("-ERR Too many arguments!\r\n");
  const MessageTable& messages = session.messages;
  if (!request.Present(1)) {
    const std::int64_t live = LiveMessageCount(messages);
    LogDetail(session, "LIST command received. " + IntToText(live) + " messages listed.");
    // The count must come before the lines it announces, so the table is walked once for it and
    // again for the listing. Lines are queued, and the Flush at the end sends what is still held.
    session.client.Queue("+OK " + IntToText(live) + " message(s).\r\n");
    std::string line;
    char size[24];
    for (std::int64_t number = 1; number <= messages.Count(); ++number) {
      if (!MessageExists(messages, number)) continue;
      const std::string_view size_text(size, std::to_chars(size, size + sizeof size, messages.Size(number)).ptr);
      session.client.Queue(ListingLine(line, number, size_text));
    }
    session.client.Queue(".\r\n");
    return session.client.Flush();
  }
  // The echo keeps the client's number unrounded while the lookup uses the rounded one: "LIST 1.4"
  // reports message 1 but repeats 1.4.
  const std::string echoed = EchoedNumber(request);
  LogDetail(session, "LIST command received for message " + echoed + ".");
  const std::int32_t number = MessageNumber(request);
  if (!MessageExists(messages, number)) return session.client.WriteResponse("-ERR No such message!\r\n");
  session.client.WriteResponse("+OK " + echoed + " " + IntToText(messages.Size(number)) + "\r\n");
}

void AnswerRset(Session& session, const TransactionRequest&) {
  // Unmarking comes first, so that the count in the answer includes the restored messages.
  session.messages.UnmarkAll();
  LogDetail(session, "Reseting mailbox' state.");
  session.client.WriteResponse("+OK " + IntToText(LiveMessageCount(session.messages)) + " messages in the queue.\r\n");
}

void AnswerUidl(Session& session, const TransactionRequest& request) {
  if (request.Present(2)) return session.client.WriteResponse("-ERR Too many arguments!\r\n");
  const MessageTable& messages = session.messages;
  // Built once from the whole table, marked messages included, so the ids a client sees do not
  // shift when DELE or RSET changes the marks between two UIDL commands.
  if (!session.unique_ids) session.unique_ids.emplace(messages);
  const UniqueIds& ids = *session.unique_ids;
  if (request.Present(1)) {
    const std::int32_t number = MessageNumber(request);
    if (!MessageExists(messages, number)) return session.client.WriteResponse("-ERR No such message!\r\n");
    // Of returns a view either of the file name or of this buffer, so the buffer must live until
    // the response has been put together.
    std::string id;
    return session.client.WriteResponse("+OK " + EchoedNumber(request) + " " +
                                        std::string(ids.Of(messages, number, id)) + "\r\n");
  }
  session.client.Queue("+OK UIDL map follows...\r\n");
  std::string line;
  // Kept apart from line on purpose: ListingLine overwrites line while its text argument may still
  // point into id.
  std::string id;
  for (std::int64_t number = 1; number <= messages.Count(); ++number) {
    if (MessageExists(messages, number)) session.client.Queue(ListingLine(line, number, ids.Of(messages, number, id)));
  }
  session.client.Queue(".\r\n");
  session.client.Flush();
}

void AnswerDele(Session& session, const TransactionRequest& request) {
  if (request.Present(2)) return session.client.WriteResponse("-ERR Too many arguments!\r\n");
  if (!request.Present(1)) return session.client.WriteResponse("-ERR Missing argument!\r\n");
  const std::int32_t number = MessageNumber(request);
  if (!MessageExists(session.messages, number)) return session.client.WriteResponse("-ERR No such message!\r\n");
  LogDetail(session, "Marking message #" + EchoedNumber(request) + " as deleted.");
  // Only the mark is set here. A connection that ends without QUIT never reaches UpdateMailbox, so
  // the file then stays where it is.
  session.messages.Mark(number);
  session.client.WriteResponse("+OK Message has been marked as deleted.\r\n");
}

// Does not return: the process ends inside, which is how the request loop stops.
void AnswerQuit(Session& session, const TransactionRequest&) { QuitWithUpdate(session); }

void AnswerNoop(Session& session, const TransactionRequest&) {
  session.client.WriteResponse("+OK Yup, still here.\r\n");
}

void AnswerCapa(Session& session, const TransactionRequest&) { SendCapabilities(session); }

void AnswerLast(Session& session, const TransactionRequest&) {
  session.client.WriteResponse("-ERR The LAST command is obsolete. Go get a modern POP3 client!\r\n");
}

void AnswerUnknown(Session& session, const TransactionRequest&) {
  session.client.WriteResponse("-ERR Unrecognised command!\r\n");
}

// The row with the empty name supplies the handler for words no other row names. The size has to
// follow the rows: too small does not compile, too large adds an empty row without a handler.
constexpr std::array<CommandRow<TransactionHandler>, 12> kTransactionCommands{{
    {"STAT", AnswerStat},
    {"TOP", AnswerTop},
    {"LIST", AnswerList},
    {"RSET", AnswerRset},
    {"UIDL", AnswerUidl},
    {"RETR", AnswerRetr},
    {"DELE", AnswerDele},
    {"QUIT", AnswerQuit},
    {"NOOP", AnswerNoop},
    {"CAPA", AnswerCapa},
    {"LAST", AnswerLast},
    {{}, AnswerUnknown},
}};

}  // namespace

void DispatchTransactionRequest(Session& session, std::string_view line) {
  // The argument words point into line, so the caller must keep it alive until the handler
  // returns. The command is in upper case by now, which lets "retr 1" match the row RETR.
  const TransactionRequest request = ParseTransactionRequest(line);
  FindCommand(std::span<const CommandRow<TransactionHandler>>(kTransactionCommands), request.command)(session,
                                                                                                      request);
}

}  // namespace orvendal
