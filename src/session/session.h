#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "auth/user_table.h"
#include "config/settings.h"
#include "mailbox/host_identity.h"
#include "mailbox/mailbox_folder.h"
#include "mailbox/message_table.h"
#include "session/unique_ids.h"
#include "session/wire.h"

namespace orvendal {

enum class SessionState { kStart = 0, kUserGiven = 1, kAuthenticated = 2 };

// Everything one connection's process keeps from the greeting to its end.
struct Session {
  Session(int input_fd, int output_fd) : client(input_fd, output_fd) {}

  ClientStream client;
  Settings settings;
  std::string mail_root;  // MailDirRoot of the MAILDIR template, beneath which the mailbox is found
  HostIdentity host;  // read at start-up, names this session in its lock file
  UserTable users;
  MailboxFolder mailbox;  // opened once after login
  MessageTable messages;
  std::optional<UniqueIds> unique_ids;  // made at the first UIDL
  SessionState state = SessionState::kStart;
  std::string current_user;
  std::string client_secret;  // never logged
  std::string apop_timestamp;
  std::string client_address;  // the super-server's peer, or the client a trusted proxy names
  std::int32_t failed_logins = 0;
  bool holds_lock = false;  // this process wrote the mailbox lock
};

}  // namespace orvendal
