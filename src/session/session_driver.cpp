/*
 * Runs one client connection from start-up to the end of the process, keeping its state in a
 * single Session. Settings load first because the later steps read them; the idle limit, user
 * table and TLS material follow, before the process confines itself. After the handshake of an
 * implicit-TLS port comes the greeting, then one loop of requests up to the login and another
 * after it. The second loop has no exit of its own: the process ends inside a handler or the
 * request reader.
 */
#include "session/session_driver.h"

#include <unistd.h>

#include <chrono>

#include "auth/user_table.h"
#include "common/build_options.h"
#include "common/pause.h"
#include "common/process_id.h"
#include "common/text_conversions.h"
#include "config/event_log.h"
#include "config/settings.h"
#include "confinement/confinement.h"
#include "confinement/confinement_paths.h"
#include "mailbox/host_identity.h"
#include "mailbox/mailbox_folder.h"
#include "mailbox/mailbox_lock.h"
#include "mailbox/message_table.h"
#include "session/authorization_commands.h"
#include "session/client_address.h"
#include "session/login_sequences.h"
#include "session/request_intake.h"
#include "session/session.h"
#include "session/tls_start.h"
#include "session/transaction_commands.h"
#include "tls/tls_handoff.h"

namespace orvendal {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kGreetingPause{500};
constexpr milliseconds kAuthorizationPause{250};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long DaysFromCivil(long year, unsigned month, unsigned day) {
  // Years run from March here, so January and February count with the year before and a leap day
  // falls at the end of its year.
  year -= month <= 2 ? 1 : 0;
  const long era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 146097 is the number of days in 400 years. For 1970-01-01 the year becomes 1969, giving era 4,
  // year_of_era 369, day_of_year 306 and day_of_era 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<long>(day_of_era) - 719468;
}

std::string ConnectionLogLine(const std::string& client_address) {
  if (client_address.empty()) return "Connection received.";
  return "Connection received from " + client_address + ".";
}

[[nodiscard]] std::string NextLoggedRequest(Session& session) {
  // The guard runs first, so a request it refuses ends the process before the debug line is
  // written.
  std::string line = NextGuardedRequest(session);
  if (session.settings.log_level > 2) DebugRequestLog(session, line);
  return line;
}

}  // namespace

double DateSerial(const std::tm& local_time) {
  // std::tm counts years from 1900 and months from 0, hence both offsets. 1970-01-01 at 18:00
  // gives 25569 days and a fraction of 0.75.
  const long days = DaysFromCivil(local_time.tm_year + 1900L, static_cast<unsigned>(local_time.tm_mon + 1),
                                  static_cast<unsigned>(local_time.tm_mday)) -
                    DaysFromCivil(1899, 12, 30);
  const double fraction =
      local_time.tm_hour / 24.0 + local_time.tm_min / 1440.0 + local_time.tm_sec / 86400.0;
  return static_cast<double>(days) + fraction;
}

std::string MakeApopTimestamp(long pid, const std::tm& local_time) {
  // The pid sets apart processes that greet at the same moment, when the date serial alone would
  // be equal.
  return "<" + IntToText(pid) + "." + RealToText(DateSerial(local_time)) + "@Orvendal>";
}

void RunSession(int input_fd, int output_fd, const std::vector<std::string>& setting_overrides,
                char* const* arguments) {
  Session session(input_fd, output_fd);
  session.settings = LoadSettings(kConfigFilePath, {}, setting_overrides);
  HandOffTlsSession(session.settings.tls_mode != TlsMode::kOff, arguments);
  session.mail_root = MailDirRoot(session.settings.mail_dir);
  session.host = ReadHostIdentity();
  session.client_address = AcceptClient(session, PeerFromEnvironment());
  WriteLog(session.settings, ConnectionLogLine(session.client_address));
  LimitIdleWait(session);
  Pause(kGreetingPause);

  if (!LoadUserTable(kUsersFilePath, session.settings, session.users)) RefuseAsInternalError(session);
  PrepareTls(session);

  // Whatever the session reads from outside the mailboxes and the log is
  // read above this line; from here on the file system is out of reach.
  const ConfinementReport confinement = ConfineBeforeGreeting(session.settings);
  if (confinement.rule_missing) {
    WriteLog(session.settings, RefusalLogLine(confinement));
    RefuseAsInternalError(session);
  }

  // The handshake precedes the greeting, so on an implicit-TLS port the welcome line and its APOP
  // timestamp already travel encrypted.
  StartImplicitTls(session);

  const std::time_t now = std::time(nullptr);
  std::tm local_time{};
  ::localtime_r(&now, &local_time);
  session.apop_timestamp = MakeApopTimestamp(ProcessId(), local_time);
  session.client.WriteResponse("+OK Welcome to this Orvendal server! " + session.apop_timestamp + "\r\n");

  while (session.state != SessionState::kAuthenticated) {
    const std::string line = NextLoggedRequest(session);
    Pause(kAuthorizationPause);
    DispatchAuthorizationRequest(session, line);
  }

  // This one scan fixes the message numbers for the rest of the session; DELE and RSET change
  // marks, not numbering.
  session.messages = ScanMailbox(session.mailbox, session.settings);

  for (;;) {
    const std::string line = NextLoggedRequest(session);
    // Refreshed ahead of the pause and the handler, both of which can take time; UpdateMailbox
    // does the same before each marked message.
    RefreshLockIfDue();
    Pause(session.settings.command_pause);
    DispatchTransactionRequest(session, line);
  }
}

}  // namespace orvendal
