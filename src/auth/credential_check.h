#pragma once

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
// MAILDIR template, becomes the user's folder. Nothing is sent or logged.
[[nodiscard]] bool CheckAuth(const UserTable& users, std::string_view apop_timestamp, LoginMethod method,
                             std::string& current_user, std::string_view secret, std::string& mail_dir);

// The template with every "$USER", in any letter case, replaced by the user
// name, in one pass from left to right (an inserted name is not searched).
[[nodiscard]] std::string ExpandMailDir(std::string_view mail_dir_template, std::string_view user);

}  // namespace orvendal
