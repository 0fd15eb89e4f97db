#include "auth/credential_check.h"

#include <optional>

#include "auth/base64.h"
#include "auth/md5.h"
#include "common/text_conversions.h"

namespace orvendal {
namespace {

constexpr std::string_view kUserPlaceholder = "$USER";

// Byte-for-byte equality whose time does not depend on where the texts differ.
bool SecretsEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// The last entry whose name matches; LOGIN compares the Base64 of the name
// and takes the matched name into current_user.
std::optional<UserEntry> LookUpName(const UserTable& users, LoginMethod method, std::string_view first,
                                    std::string& current_user) {
  if (method != LoginMethod::kLogin) return users.entries.LastNamed(first);
  std::optional<UserEntry> found;
  for (const UserEntry entry : users.entries) {
    if (Base64Encode(entry.name) != first) continue;
    found = entry;
    current_user = entry.name;
  }
  return found;
}

// AUTH PLAIN: any entry whose credential, with the authorization identity
// equal to the user name or left empty, encodes to the client's text.
bool CheckPlain(const UserTable& users, std::string_view credential, std::string& current_user) {
  bool accepted = false;
  std::string plain;
  for (const UserEntry entry : users.entries) {
    plain.assign(1, '\0');
    plain += entry.name;
    plain += '\0';
    plain += entry.password;
    const bool matches = SecretsEqual(Base64Encode(std::string(entry.name) + plain), credential) ||
                         SecretsEqual(Base64Encode(plain), credential);
    if (matches) {
      current_user = entry.name;
      accepted = true;
    }
  }
  return accepted;
}

}  // namespace

std::string ExpandMailDir(std::string_view mail_dir_template, std::string_view user) {
  const std::string upper = UpperText(mail_dir_template);
  std::string expanded;
  std::size_t from = 0;
  for (std::size_t at = upper.find(kUserPlaceholder); at != std::string::npos;
       at = upper.find(kUserPlaceholder, from)) {
    expanded.append(mail_dir_template.substr(from, at - from));
    expanded.append(user);
    from = at + kUserPlaceholder.size();
  }
  expanded.append(mail_dir_template.substr(from));
  return expanded;
}

bool CheckAuth(const UserTable& users, std::string_view apop_timestamp, LoginMethod method,
               std::string& current_user, std::string_view secret, std::string& mail_dir) {
  const std::string first = current_user;  // the client's text, even once current_user changes
  bool accepted = false;
  if (method == LoginMethod::kPlain) {
    accepted = CheckPlain(users, first, current_user);
  } else if (const std::optional<UserEntry> entry = LookUpName(users, method, first, current_user)) {
    switch (method) {
      case LoginMethod::kPass:
        accepted = SecretsEqual(secret, entry->password);
        break;
      case LoginMethod::kApop:
        accepted = SecretsEqual(secret, Md5Hex(std::string(apop_timestamp).append(entry->password)));
        break;
      case LoginMethod::kLogin:
        accepted = SecretsEqual(secret, Base64Encode(entry->password));
        break;
      case LoginMethod::kPlain:
        break;
    }
  }
  if (accepted) mail_dir = ExpandMailDir(mail_dir, current_user);
  return accepted;
}

}  // namespace orvendal
