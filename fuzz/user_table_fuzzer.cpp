// The user-table parser over any file content: its entries are the lines a
// plain split gives, and every usable account with a clear password then
// logs in with each of the four methods, while a wrong password, digest or
// credential never does. A "{CRYPT}" entry logs in exactly with what the
// crypt library accepts for its hash, and never by APOP.

#include <crypt.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/credential_check.h"
#include "auth/password_hash.h"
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

// Whether a login with given succeeds against stored: the crypt library's
// verdict for a hash (a password holding a NUL never matches, as crypt
// would read it only up to the NUL), byte equality for a clear password.
bool Accepts(std::string_view given, std::string_view stored) {
  if (!IsHashed(stored)) return given == stored;
  if (given.find('\0') != std::string_view::npos) return false;
  const std::string hash(stored.substr(std::string_view("{CRYPT}").size()));
  const std::string phrase(given);
  const auto data = std::make_unique<crypt_data>();
  const char* result = ::crypt_r(phrase.c_str(), hash.c_str(), data.get());
  return result != nullptr && result[0] != '*' && hash == result;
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

std::string PlainText(std::string_view name, std::string_view password) {
  std::string text(name);
  text += '\0';
  text += name;
  text += '\0';
  text += password;
  return text;
}

// The entry a PLAIN credential (decoded: authorization identity, NUL, user,
// NUL, password) logs in: the last one that it matches. A clear entry
// matches the credential's bytes, with its name as authorization identity or
// with none; names with a NUL in them can make two entries carry the same
// bytes. A hashed entry matches when the credential split at its first two
// NULs names it, no later hashed entry bears that name (only the last one is
// checked, so that crypt runs once), and crypt accepts the rest for its hash.
std::optional<std::string> PlainWinner(const std::vector<Account>& entries, const std::string& decoded) {
  const std::size_t first = decoded.find('\0');
  const std::size_t second = first == std::string::npos ? first : decoded.find('\0', first + 1);
  std::vector<bool> last_hashed_of_name(entries.size(), false);
  std::set<std::string_view> hashed_names_seen;
  for (std::size_t at = entries.size(); at-- > 0;) {
    if (IsHashed(entries[at].password)) last_hashed_of_name[at] = hashed_names_seen.insert(entries[at].name).second;
  }
  std::optional<std::string> winner;
  for (std::size_t at = 0; at < entries.size(); ++at) {
    const Account& entry = entries[at];
    bool matches = false;
    if (IsHashed(entry.password)) {
      matches = last_hashed_of_name[at] && second != std::string::npos &&
                decoded.substr(first + 1, second - first - 1) == entry.name &&
                (first == 0 || decoded.substr(0, first) == entry.name) &&
                Accepts(decoded.substr(second + 1), entry.password);
    } else {
      const std::string bare = '\0' + entry.name + '\0' + entry.password;
      matches = decoded == entry.name + bare || decoded == bare;
    }
    if (matches) winner = entry.name;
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
  const std::vector<Account> expected = ExpectedEntries(content);
  int invalid = 0;
  std::map<std::string, std::string> last_password;  // the later entry of a name decides
  std::vector<Account> hashed;
  for (const Account& entry : expected) {
    if (entry.name.empty() || entry.password.empty()) ++invalid;
    last_password[entry.name] = entry.password;
    if (entry.password.starts_with(orvendal::kCryptPrefix)) hashed.push_back(entry);
  }
  // Every way of scanning gives the same table; the default one is used on.
  for (const orvendal::UserTableScan scan : orvendal::AvailableUserTableScans()) {
    const orvendal::UserTableParse scanned = orvendal::ParseUserTable(content, scan);
    FUZZ_CHECK(scanned.table.entries.size() == expected.size());
    std::size_t i = 0;
    for (const orvendal::UserEntry entry : scanned.table.entries) {
      FUZZ_CHECK(std::string_view(entry.name) == expected[i].name);
      FUZZ_CHECK(std::string_view(entry.password) == expected[i].password);
      FUZZ_CHECK(std::string_view(scanned.table.entries[i].name) == expected[i].name);
      ++i;
    }
    FUZZ_CHECK(scanned.invalid_entries == invalid);
    std::size_t h = 0;
    scanned.table.entries.ForEachHashed([&](const orvendal::UserEntry entry) {
      FUZZ_CHECK(h < hashed.size() && std::string_view(entry.name) == hashed[h].name &&
                 std::string_view(entry.password) == hashed[h].password);
      ++h;
    });
    FUZZ_CHECK(h == hashed.size());
  }
  const orvendal::UserTableParse parse = orvendal::ParseUserTable(content);
  // The dummy hash, judged from the parameters alone (nothing is run): none
  // without a hash the server runs, else one that costs at least as much as
  // each of them.
  const std::optional<std::string_view> dummy = orvendal::DummyHash(parse.table);
  bool any_served = false;
  for (const Account& entry : hashed) {
    const std::string_view hash = std::string_view(entry.password).substr(orvendal::kCryptPrefix.size());
    if (!orvendal::HashServed(hash)) continue;
    any_served = true;
    FUZZ_CHECK(dummy && orvendal::EstimatedHashMicros(hash) <= orvendal::EstimatedHashMicros(*dummy));
  }
  FUZZ_CHECK(dummy.has_value() == any_served && (!dummy || orvendal::HashServed(*dummy)));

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
    // The entry that decides: the last of its name. APOP works only for a
    // clear password.
    const bool clear = !IsHashed(password);
    const bool latest = password == entry.password && clear;
    const std::string wrong = entry.password + "x";
    const std::string shorter = entry.password.substr(0, entry.password.size() - 1);
    const std::string digest = orvendal::reference::Md5HexReference(std::string(kTimestamp) + entry.password);

    ExpectLogin(table, LoginMethod::kPass, entry.name, entry.password, Accepts(entry.password, password),
                entry.name);
    ExpectLogin(table, LoginMethod::kPass, entry.name, wrong, Accepts(wrong, password), entry.name);
    ExpectLogin(table, LoginMethod::kPass, entry.name, shorter, Accepts(shorter, password), entry.name);
    ExpectLogin(table, LoginMethod::kApop, entry.name, digest, latest, entry.name);
    std::string upper_digest = digest;
    for (char& c : upper_digest) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    ExpectLogin(table, LoginMethod::kApop, entry.name, upper_digest, latest && upper_digest == digest, entry.name);
    ExpectLogin(table, LoginMethod::kApop, entry.name, orvendal::reference::Md5HexReference(std::string(kTimestamp) + wrong),
                wrong == password && clear, entry.name);
    ExpectLogin(table, LoginMethod::kLogin, Base64EncodeReference(entry.name), Base64EncodeReference(entry.password),
                Accepts(entry.password, password), entry.name);
    ExpectLogin(table, LoginMethod::kLogin, Base64EncodeReference(entry.name), Base64EncodeReference(wrong),
                Accepts(wrong, password), entry.name);
    // PLAIN takes any entry that the credential matches; the last of them is
    // the one logged in.
    const auto plain_login = [&](const std::string& decoded) {
      const std::optional<std::string> winner = PlainWinner(expected, decoded);
      ExpectLogin(table, LoginMethod::kPlain, Base64EncodeReference(decoded), "", winner.has_value(),
                  winner.value_or(entry.name));
    };
    plain_login(PlainText(entry.name, entry.password));
    plain_login('\0' + entry.name + '\0' + entry.password);
    plain_login(PlainText(entry.name, wrong));
  }
  // A name that no entry bears fails whatever comes with it.
  std::string stranger = "stranger";
  while (last_password.contains(stranger)) stranger += "x";
  ExpectLogin(table, LoginMethod::kPass, stranger, "secret", false, stranger);
  return 0;
}
