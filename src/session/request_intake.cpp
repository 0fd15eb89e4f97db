#include "session/request_intake.h"

#include <algorithm>

#include "common/build_options.h"
#include "common/text_conversions.h"
#include "config/event_log.h"
#include "mailbox/mailbox_lock.h"

namespace orvendal {

std::optional<Request> ReadRequest(ClientStream& client) {
  client.Flush();  // nothing stays held back while the client is awaited
  if (client.Gone()) return std::nullopt;  // its requests are not carried out
  Request request;
  const std::optional<std::uint64_t> length = client.Input().ReadLine(request.text, kMaxRequestLength + 1);
  if (!length) return std::nullopt;
  request.length = *length;
  return request;
}

RequestVerdict CheckRequest(const Request& request) {
  // Goes by the true length, since the text itself is cut: a 5000-byte line keeps 1025 bytes.
  // Coming first, this verdict also wins over bad bytes in the same line.
  if (request.length > kMaxRequestLength) return RequestVerdict::kOverflow;
  for (const char c : request.text) {
    // Where char is signed, byte 0xE9 is negative and would pass this test without the cast.
    if (static_cast<unsigned char>(c) > 127) return RequestVerdict::kHighAscii;
    if (c == '\0') return RequestVerdict::kNul;
  }
  return RequestVerdict::kAccepted;
}

void GuardRequest(Session& session, const Request& request) {
  const RequestVerdict verdict = CheckRequest(request);
  if (verdict == RequestVerdict::kAccepted) return;
  CloseLockDescriptor();  // the session ends here: its log line gets the descriptor
  switch (verdict) {
    case RequestVerdict::kAccepted:
      return;
    case RequestVerdict::kOverflow:
      WriteLog(session.settings, "Overflow attempt detected! Client's request is " +
                                     IntToText(static_cast<std::int64_t>(request.length)) +
                                     " bytes long. Connection closed.");
      break;
    case RequestVerdict::kHighAscii:
      WriteLog(session.settings, "Illegal (hi-ASCII) character detected in the request! Connection closed.");
      break;
    case RequestVerdict::kNul:
      WriteLog(session.settings, "Nul character detected in the request! Connection closed.");
      break;
  }
  EndProcess(session.client);
}

namespace {

// What ends a word for the debug line: a blank, a tab or any other control
// byte. Wider than the blank that splits a command, so that no separator a
// client tries lets a secret after PASS, APOP or AUTH through.
bool EndsLoggedWord(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' || byte == 0x7F;
}

}  // namespace

std::string DebugRequestText(std::string_view line) {
  std::size_t word_start = 0;
  while (word_start < line.size() && EndsLoggedWord(line[word_start])) ++word_start;
  std::size_t word_end = word_start;
  while (word_end < line.size() && !EndsLoggedWord(line[word_end])) ++word_end;
  const std::string command = UpperText(line.substr(word_start, word_end - word_start));
  const bool carries_secret = command == "PASS" || command == "APOP" || command == "AUTH";
  // A secret's line is shown up to the end of its first word, as sent:
  // "PASS" for "PASS x", " PASS" for " PASS x".
  std::string text = "Client said: \"";
  text += carries_secret ? line.substr(0, word_end) : line;
  text += '"';
  return text;
}

void DebugRequestLog(Session& session, std::string_view line) {
  WriteLog(session.settings, DebugRequestText(line));
}

void EndAtEndOfInput(Session& session) {
  // The lock goes first, so that its descriptor is free for the log line.
  if (session.holds_lock) {
    (void)UnlockMailbox(session.settings.mail_dir);
    session.holds_lock = false;
  }
  WriteLog(session.settings, "Connection closed by the client.");
  EndProcess(session.client);
}

void LimitIdleWait(Session& session) {
  if (session.settings.idle_timeout <= 0) return;
  const std::int32_t seconds = std::max(session.settings.idle_timeout, static_cast<std::int32_t>(kIdleTimeoutMinimum));
  session.client.Input().SetWaitLimit(std::chrono::seconds(seconds));
  session.client.Input().SetDeadline(std::chrono::steady_clock::now() +
                                     std::chrono::seconds(seconds) * kLoginTimeInIdleLimits);
  session.client.LimitOutputWait(std::chrono::seconds(seconds));
}

std::string NextGuardedRequest(Session& session) {
  std::optional<Request> request = ReadRequest(session.client);
  // A line cut short by the idle limit is not a request.
  if (!request || session.client.Input().TimedOut()) EndAtEndOfInput(session);
  // Only reached with a request in hand, as EndAtEndOfInput does not return.
  GuardRequest(session, *request);
  return std::move(request->text);
}

}  // namespace orvendal
