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

// Notes the entry whose hash the server does not run, for the caller.
void NoteRefused(const UserEntry& entry, std::optional<std::string_view>* refused_hash_user) {
  if (refused_hash_user != nullptr) *refused_hash_user = entry.name;
}

// The password check of PASS (given: the client's password) and LOGIN
// (given: its Base64). A table with hashes runs crypt(3) exactly once: with
// the entry's hash, or with the dummy when the entry is clear, missing or
// refused for its cost.
bool PasswordMatches(const std::optional<UserEntry>& entry, LoginMethod method, std::string_view given,
                     std::optional<std::string_view> dummy, std::optional<std::string_view>* refused_hash_user) {
  const std::optional<std::string_view> hash = entry ? StoredHash(entry->password) : std::nullopt;
  if (hash && HashServed(*hash)) {
    if (method == LoginMethod::kPass) return HashMatches(given, *hash);
    const std::optional<std::string> decoded = Base64Decode(given);
    return HashMatches(decoded.value_or(""), *hash) && decoded.has_value();
  }
  if (dummy) (void)HashMatches(given, *dummy);
  if (!entry) return false;
  if (hash) {
    NoteRefused(*entry, refused_hash_user);
    return false;
  }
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
// entry names the user. Clear entries are compared as they stand; of the
// hashed entries bearing the user field's name only the last is checked, so
// that crypt(3) runs exactly once: with that hash, or with the dummy when
// there is none or it is refused for its cost. Only the entries of the names
// the credential can carry are looked at.
bool CheckPlain(const UserTable& users, std::string_view credential, std::string& current_user,
                std::optional<std::string_view> dummy, std::optional<std::string_view>* refused_hash_user) {
  const std::optional<std::string> decoded = Base64Decode(credential);
  const std::optional<PlainCredential> parts = decoded ? SplitPlain(*decoded) : std::nullopt;
  bool accepted = false;
  const char* last_match = nullptr;  // where the name of the latest matching entry lies in the table
  std::optional<UserEntry> last_hashed;
  const auto later = [](const char* where, const char* than) { return than == nullptr || std::less<>()(than, where); };
  const auto take = [&](const UserEntry entry) {
    if (!later(entry.name.data(), last_match)) return;
    last_match = entry.name.data();
    current_user = entry.name;
    accepted = true;
  };
  const auto check = [&](const UserEntry entry) {
    if (StoredHash(entry.password)) {
      if (parts && parts->user == entry.name && (parts->authorization.empty() || parts->authorization == entry.name) &&
          (!last_hashed || later(entry.name.data(), last_hashed->name.data()))) {
        last_hashed = entry;
      }
    } else if (PlainNamesClearEntry(*decoded, entry)) {
      take(entry);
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
  const std::optional<std::string_view> hash = last_hashed ? StoredHash(last_hashed->password) : std::nullopt;
  if (hash && HashServed(*hash)) {
    if (HashMatches(parts->password, *hash)) take(*last_hashed);
  } else {
    if (dummy) (void)HashMatches(parts ? parts->password : std::string_view(), *dummy);
    if (last_hashed) NoteRefused(*last_hashed, refused_hash_user);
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

std::optional<std::string_view> DummyHash(const UserTable& users) {
  std::optional<std::string_view> dummy;
  std::uint64_t dummy_micros = 0;
  users.entries.ForEachHashed([&](const UserEntry entry) {
    const std::optional<std::string_view> hash = StoredHash(entry.password);
    if (!hash) return;
    const std::uint64_t micros = EstimatedHashMicros(*hash);
    if (micros <= kMaxServedHashMicros && (!dummy || micros > dummy_micros)) {
      dummy = hash;
      dummy_micros = micros;
    }
  });
  return dummy;
}

bool CheckAuth(const UserTable& users, std::string_view apop_timestamp, LoginMethod method,
               std::string& current_user, std::string_view secret, std::string& mail_dir,
               std::optional<std::string_view>* refused_hash_user) {
  const std::string first = current_user;  // the client's text, even once current_user changes
  const std::optional<std::string_view> dummy = DummyHash(users);
  bool accepted = false;
  if (method == LoginMethod::kPlain) {
    accepted = CheckPlain(users, first, current_user, dummy, refused_hash_user);
  } else {
    const std::optional<UserEntry> entry = LookUpName(users, method, first, current_user);
    if (method != LoginMethod::kApop) {
      accepted = PasswordMatches(entry, method, secret, dummy, refused_hash_user);
    } else if (entry && !StoredHash(entry->password)) {
      // A hash cannot give the digest: APOP for a hashed entry fails.
      accepted = SecretsEqual(secret, Md5Hex(std::string(apop_timestamp).append(entry->password)));
    }
  }
  if (accepted) mail_dir = ExpandMailDir(mail_dir, current_user);
  return accepted;
}

}  // namespace orvendal
