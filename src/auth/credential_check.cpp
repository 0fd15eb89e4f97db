#include "auth/credential_check.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "auth/base64.h"
#include "auth/md5.h"
#include "auth/password_hash.h"
#include "auth/secret_compare.h"
#include "common/text_conversions.h"

namespace orvendal {
namespace {

constexpr std::string_view kUserPlaceholder = "$USER";

// The hash that an attempt without a hash of its own runs crypt(3) against,
// so that an unknown user or a clear password costs what a hashed entry
// costs: the first hash of the table's strongest method, with that entry's
// own cost parameters. A table without hashes needs none: all its checks are
// plain comparisons.
std::optional<std::string_view> DummyHash(const UserTable& users) {
  std::optional<std::string_view> dummy;
  int strength = 0;
  users.entries.ForEachHashed([&](const UserEntry entry) {
    const std::optional<std::string_view> hash = StoredHash(entry.password);
    if (hash && HashMethodStrength(*hash) > strength) {
      dummy = hash;
      strength = HashMethodStrength(*hash);
    }
  });
  return dummy;
}

// The password check of PASS (given: the client's password) and LOGIN
// (given: its Base64). A table with hashes runs crypt(3) exactly once: with
// the entry's hash, or with the dummy when the entry is clear or missing.
bool PasswordMatches(const std::optional<UserEntry>& entry, LoginMethod method, std::string_view given,
                     std::optional<std::string_view> dummy) {
  const std::optional<std::string_view> hash = entry ? StoredHash(entry->password) : std::nullopt;
  if (hash) {
    if (method == LoginMethod::kPass) return HashMatches(given, *hash);
    const std::optional<std::string> decoded = Base64Decode(given);
    return HashMatches(decoded.value_or(""), *hash) && decoded.has_value();
  }
  if (dummy) (void)HashMatches(given, *dummy);
  if (!entry) return false;
  return method == LoginMethod::kPass ? SecretsEqual(given, entry->password)
                                      : SecretsEqual(given, Base64Encode(entry->password));
}

// The last entry whose name matches; LOGIN matches the name whose Base64 is
// the client's text and takes it into current_user. The strict decoding
// gives the only bytes whose Base64 is that text, so the name is decoded
// once and searched like any other.
std::optional<UserEntry> LookUpName(const UserTable& users, LoginMethod method, std::string_view first,
                                    std::string& current_user) {
  if (method != LoginMethod::kLogin) return users.entries.LastNamed(first);
  const std::optional<std::string> name = Base64Decode(first);
  if (!name) return std::nullopt;
  std::optional<UserEntry> found = users.entries.LastNamed(*name);
  if (found) current_user = found->name;
  return found;
}

// The three parts of a decoded AUTH PLAIN credential.
struct PlainCredential {
  std::string_view authorization;
  std::string_view user;
  std::string_view password;
};

std::optional<PlainCredential> SplitPlain(std::string_view decoded) {
  const std::size_t first_nul = decoded.find('\0');
  if (first_nul == std::string_view::npos) return std::nullopt;
  const std::size_t second_nul = decoded.find('\0', first_nul + 1);
  if (second_nul == std::string_view::npos) return std::nullopt;
  return PlainCredential{decoded.substr(0, first_nul), decoded.substr(first_nul + 1, second_nul - first_nul - 1),
                         decoded.substr(second_nul + 1)};
}

// Whether the decoded PLAIN credential is the clear entry's own: NUL, name,
// NUL, password, or the name once more in front. The same as comparing the
// Base64 of those with the client's text, since the strict decoding gives
// the only bytes that encode to it; found without building either form, the
// password compared in constant time.
bool PlainNamesClearEntry(std::string_view decoded, const UserEntry& entry) {
  const std::string_view name = entry.name;
  const auto bare_at = [&](std::size_t at) {
    return decoded.size() >= at + name.size() + 2 && decoded[at] == '\0' &&
           decoded.compare(at + 1, name.size(), name) == 0 && decoded[at + 1 + name.size()] == '\0' &&
           SecretsEqual(decoded.substr(at + 2 + name.size()), entry.password);
  };
  return bare_at(0) || (decoded.starts_with(name) && bare_at(name.size()));
}

// A PLAIN credential names few entries: a clear one's name is what stands
// between its leading NUL and a later one, or before a NUL where the same
// bytes and a NUL follow; a hashed one's is the user field. Up to this many
// names are searched for; a credential with more NULs walks every entry.
constexpr std::size_t kMaxSearchedPlainNames = 8;

// The names that entries matching the decoded credential can have, each
// once; nothing when there are too many to search for.
std::optional<std::vector<std::string_view>> PlainNames(std::string_view decoded,
                                                        const std::optional<PlainCredential>& parts) {
  std::vector<std::string_view> names;
  const auto add = [&names](std::string_view name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  for (std::size_t nul = decoded.find('\0'); nul != std::string_view::npos; nul = decoded.find('\0', nul + 1)) {
    if (nul >= 1 && decoded.front() == '\0') add(decoded.substr(1, nul - 1));
    if (decoded.size() > 2 * nul + 1 && decoded.compare(nul + 1, nul, decoded.substr(0, nul)) == 0 &&
        decoded[2 * nul + 1] == '\0') {
      add(decoded.substr(0, nul));
    }
    if (names.size() > kMaxSearchedPlainNames) return std::nullopt;
  }
  if (parts) add(parts->user);
  return names;
}

// AUTH PLAIN: any entry whose credential, with the authorization identity
// equal to the user name or left empty, is the client's; the last such
// entry names the user. A hashed entry compares the decoded password
// through crypt(3); when no hashed entry bore the name, the dummy hash
// costs the same. Only the entries of the names the credential can carry
// are looked at.
bool CheckPlain(const UserTable& users, std::string_view credential, std::string& current_user,
                std::optional<std::string_view> dummy) {
  const std::optional<std::string> decoded = Base64Decode(credential);
  const std::optional<PlainCredential> parts = decoded ? SplitPlain(*decoded) : std::nullopt;
  bool accepted = false;
  bool crypt_ran = false;
  const char* last_match = nullptr;  // where the name of the latest matching entry lies in the table
  const auto check = [&](const UserEntry entry) {
    bool matches = false;
    if (const std::optional<std::string_view> hash = StoredHash(entry.password)) {
      if (parts && parts->user == entry.name && (parts->authorization.empty() || parts->authorization == entry.name)) {
        crypt_ran = true;
        matches = HashMatches(parts->password, *hash);
      }
    } else {
      matches = PlainNamesClearEntry(*decoded, entry);
    }
    if (matches && (last_match == nullptr || std::less<>()(last_match, entry.name.data()))) {
      last_match = entry.name.data();
      current_user = entry.name;
      accepted = true;
    }
  };
  if (decoded) {
    if (const std::optional<std::vector<std::string_view>> names = PlainNames(*decoded, parts)) {
      for (const std::string_view name : *names) {
        for (const UserEntry entry : users.entries.AllNamed(name)) check(entry);
      }
    } else {
      for (const UserEntry entry : users.entries) check(entry);
    }
  }
  if (dummy && !crypt_ran) (void)HashMatches(parts ? parts->password : std::string_view(), *dummy);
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
  const std::optional<std::string_view> dummy = DummyHash(users);
  bool accepted = false;
  if (method == LoginMethod::kPlain) {
    accepted = CheckPlain(users, first, current_user, dummy);
  } else {
    const std::optional<UserEntry> entry = LookUpName(users, method, first, current_user);
    if (method != LoginMethod::kApop) {
      accepted = PasswordMatches(entry, method, secret, dummy);
    } else if (entry && !StoredHash(entry->password)) {
      // A hash cannot give the digest: APOP for a hashed entry fails.
      accepted = SecretsEqual(secret, Md5Hex(std::string(apop_timestamp).append(entry->password)));
    }
  }
  if (accepted) mail_dir = ExpandMailDir(mail_dir, current_user);
  return accepted;
}

}  // namespace orvendal
