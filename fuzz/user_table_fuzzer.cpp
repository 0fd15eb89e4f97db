// The user-table parser over any file content: its entries are the lines a
// plain split gives, and every usable account with a clear password then
// logs in with each of the four methods, while a wrong password, digest or
// credential never does. A "{CRYPT}" entry never logs in with its stored
// text, nor ever by APOP.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/credential_check.h"
#include "auth/user_table.h"
#include "fuzz_check.h"
#include "reference/base64.h"
#include "reference/md5.h"
#include "reference/message_rendering.h"

namespace {

using orvendal::LoginMethod;
using orvendal::reference::Base64EncodeReference;

constexpr std::string_view kTimestamp = "<4242.46378.25@Orvendal>";
constexpr std::string_view kTemplate = "/srv/$user/mail/$USER/";
constexpr std::size_t kCheckedEntries = 32;

// A stored password that is checked through crypt(3).
bool IsHashed(std::string_view password) { return password.starts_with("{CRYPT}"); }

// Logins against a hash run crypt(3) with the hash as its setting, and a
// generated setting may ask for any cost ("$2b$31$" takes hours). Tables
// whose hashes are all of the traditional two-character-salt form (or no
// method at all) are checked quickly; others are only parsed.
bool CheapToCheck(std::string_view password) {
  if (!IsHashed(password)) return true;
  const std::string_view hash = password.substr(std::string_view("{CRYPT}").size());
  return !hash.starts_with('$') && !hash.starts_with('_');
}

struct Account {
  std::string name;
  std::string password;
};

// Entry lines as the file gives them: not empty, not starting with "#";
// name up to the first blank, password up to the second.
std::vector<Account> ExpectedEntries(std::string_view content) {
  std::vector<Account> entries;
  orvendal::reference::FileLines lines(content);
  while (!lines.AtEnd()) {
    const std::string_view line = lines.Next();
    if (line.empty() || line.front() == '#') continue;
    const std::size_t first = line.find(' ');
    Account account{std::string(line.substr(0, first)), {}};
    if (first != std::string_view::npos) {
      const std::string_view rest = line.substr(first + 1);
      account.password = std::string(rest.substr(0, rest.find(' ')));
    }
    entries.push_back(std::move(account));
  }
  return entries;
}

std::string Expanded(std::string_view name) {
  std::string folder = "/srv/";
  folder += name;
  folder += "/mail/";
  folder += name;
  folder += '/';
  return folder;
}

std::string PlainCredential(std::string_view name, std::string_view password) {
  std::string text(name);
  text += '\0';
  text += name;
  text += '\0';
  text += password;
  return Base64EncodeReference(text);
}

// The entry a PLAIN credential logs in: the last one whose name and
// password it carries, with the name as authorization identity or with none.
// Names with a NUL in them can make two entries carry the same bytes.
std::optional<std::string> PlainWinner(const std::vector<Account>& entries, std::string_view credential) {
  std::optional<std::string> winner;
  for (const Account& entry : entries) {
    if (IsHashed(entry.password)) continue;  // its stored text is no password
    const std::string bare = '\0' + entry.name + '\0' + entry.password;
    if (Base64EncodeReference(entry.name + bare) == credential || Base64EncodeReference(bare) == credential) {
      winner = entry.name;
    }
  }
  return winner;
}

// Logs in and checks the outcome, the user name left behind and the folder.
void ExpectLogin(const orvendal::UserTable& table, LoginMethod method, std::string first, std::string_view secret,
                 bool success, std::string_view name) {
  std::string mail_dir(kTemplate);
  const bool result = orvendal::CheckAuth(table, kTimestamp, method, first, secret, mail_dir);
  FUZZ_CHECK(result == success);
  FUZZ_CHECK(mail_dir == (success ? Expanded(name) : std::string(kTemplate)));
  // LOGIN leaves the plain name behind once the name was found; PLAIN only
  // on success.
  if (method == LoginMethod::kLogin || (success && method == LoginMethod::kPlain)) FUZZ_CHECK(first == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const orvendal::UserTableParse parse = orvendal::ParseUserTable(content);
  const std::vector<Account> expected = ExpectedEntries(content);
  FUZZ_CHECK(parse.table.entries.size() == expected.size());
  int invalid = 0;
  std::map<std::string, std::string> last_password;  // the later entry of a name decides
  std::set<std::pair<std::string, std::string>> accounts;
  bool names_with_nul = false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    FUZZ_CHECK(std::string_view(parse.table.entries[i].name) == expected[i].name);
    FUZZ_CHECK(std::string_view(parse.table.entries[i].password) == expected[i].password);
    if (expected[i].name.empty() || expected[i].password.empty()) ++invalid;
    last_password[expected[i].name] = expected[i].password;
    accounts.emplace(expected[i].name, expected[i].password);
    names_with_nul = names_with_nul || expected[i].name.find('\0') != std::string::npos;
  }
  FUZZ_CHECK(parse.invalid_entries == invalid);

  // A table with an invalid entry is never used; the checks below are for
  // tables that load.
  if (invalid > 0) return 0;
  for (const Account& entry : expected) {
    if (!CheapToCheck(entry.password)) return 0;
  }
  const orvendal::UserTable& table = parse.table;
  // Every check walks the whole table: on long tables a spread of entries
  // keeps a run quick.
  const std::size_t stride = expected.size() / kCheckedEntries + 1;
  for (std::size_t i = 0; i < expected.size(); i += stride) {
    const Account& entry = expected[i];
    const std::string& password = last_password[entry.name];
    // The entry that decides logs in with the text stored for it only when
    // that text is a clear password.
    const bool clear = !IsHashed(password);
    const bool latest = password == entry.password && clear;
    const std::string wrong = entry.password + "x";
    const std::string shorter = entry.password.substr(0, entry.password.size() - 1);
    const std::string digest = orvendal::reference::Md5HexReference(std::string(kTimestamp) + entry.password);

    ExpectLogin(table, LoginMethod::kPass, entry.name, entry.password, latest, entry.name);
    ExpectLogin(table, LoginMethod::kPass, entry.name, wrong, wrong == password && clear, entry.name);
    ExpectLogin(table, LoginMethod::kPass, entry.name, shorter, shorter == password && clear, entry.name);
    ExpectLogin(table, LoginMethod::kApop, entry.name, digest, latest, entry.name);
    std::string upper_digest = digest;
    for (char& c : upper_digest) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    ExpectLogin(table, LoginMethod::kApop, entry.name, upper_digest, latest && upper_digest == digest, entry.name);
    ExpectLogin(table, LoginMethod::kApop, entry.name, orvendal::reference::Md5HexReference(std::string(kTimestamp) + wrong),
                wrong == password && clear, entry.name);
    ExpectLogin(table, LoginMethod::kLogin, Base64EncodeReference(entry.name), Base64EncodeReference(entry.password),
                latest, entry.name);
    ExpectLogin(table, LoginMethod::kLogin, Base64EncodeReference(entry.name), Base64EncodeReference(wrong),
                wrong == password && clear, entry.name);
    // PLAIN takes any entry whose name and password match, with the name as
    // authorization identity or with none. A NUL in a name lets two entries
    // carry the same bytes, and the last of them is the one logged in.
    const auto plain_login = [&](const std::string& credential, bool matches) {
      const std::optional<std::string> winner =
          names_with_nul ? PlainWinner(expected, credential) : matches ? std::optional(entry.name) : std::nullopt;
      ExpectLogin(table, LoginMethod::kPlain, credential, "", winner.has_value(), winner.value_or(entry.name));
    };
    const bool stored_clear = !IsHashed(entry.password);
    plain_login(PlainCredential(entry.name, entry.password), stored_clear);
    plain_login(Base64EncodeReference('\0' + entry.name + '\0' + entry.password), stored_clear);
    plain_login(PlainCredential(entry.name, wrong), accounts.contains({entry.name, wrong}) && stored_clear);
  }
  // A name that no entry bears fails whatever comes with it.
  std::string stranger = "stranger";
  while (last_password.contains(stranger)) stranger += "x";
  ExpectLogin(table, LoginMethod::kPass, stranger, "secret", false, stranger);
  return 0;
}
