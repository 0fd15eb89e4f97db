#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/user_table.h"

namespace orvendal {

// The four ways a client can log in.
enum class LoginMethod {
  kPass,   // current_user: USER's name; secret: PASS's argument
  kApop,   // current_user: APOP's name; secret: the client's digest
  kPlain,  // current_user: the Base64 credential of AUTH PLAIN; secret unused
  kLogin,  // current_user: the Base64 user name of AUTH LOGIN; secret: the Base64 password
};

// Whether the credentials match the table. current_user is compared as it
// stands when the call begins; PLAIN replaces it by the matched user name on
// success, LOGIN whenever the name was found. On success mail_dir, the
// MAILDIR template, becomes the user's folder. When the attempt's own entry
// holds a hash that the server does not run (see HashServed), the attempt
// fails and refused_hash_user, if given, gets that entry's name. Nothing is
// sent or logged.
[[nodiscard]] bool CheckAuth(const UserTable& users, std::string_view apop_timestamp, LoginMethod method,
                             std::string& current_user, std::string_view secret, std::string& mail_dir,
                             std::optional<std::string_view>* refused_hash_user = nullptr);

// The hash that an attempt without a hash of its own (an unknown user, a
// clear-text entry, an entry refused for its cost) runs crypt(3) against, so
// that it costs what the table's costliest hash costs: the first of the
// hashes the server runs with the highest EstimatedHashMicros. Nothing for a
// table without such hashes: all its checks are plain comparisons.
[[nodiscard]] std::optional<std::string_view> DummyHash(const UserTable& users);

// The template with every "$USER", in any letter case, replaced by the user
// name, in one pass from left to right (an inserted name is not searched).
[[nodiscard]] std::string ExpandMailDir(std::string_view mail_dir_template, std::string_view user);

}  // namespace orvendal
