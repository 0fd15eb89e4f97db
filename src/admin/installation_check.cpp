#include "admin/installation_check.h"

#include <limits.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "auth/credential_check.h"
#include "auth/password_hash.h"
#include "auth/user_table_report.h"
#include "common/file_reading.h"
#include "common/text_conversions.h"
#include "config/settings.h"
#include "admin/settings_report.h"
#include "tls/openssl_link.h"
#include "tls/ticket_keys.h"

namespace orvendal {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::size_t kMaxPathLength = PATH_MAX;
constexpr gid_t kRootGroup = 0;
constexpr uid_t kRootAccount = 0;
// A certificate that ends within this many days deserves a warning.
constexpr int kCertificateRenewalDays = 30;
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

class Findings {
 public:
  explicit Findings(std::vector<Finding>& out) : out_(out) {}
  void Note(std::string text) { out_.push_back({Severity::kNote, std::move(text)}); }
  void Warn(std::string text) { out_.push_back({Severity::kWarning, std::move(text)}); }
  void Error(std::string text) { out_.push_back({Severity::kError, std::move(text)}); }
  void Add(Severity severity, std::string text) { out_.push_back({severity, std::move(text)}); }

 private:
  std::vector<Finding>& out_;
};

std::string At(const std::string& path, int line_number) { return path + ":" + IntToText(line_number) + ": "; }

// One of the administrator's two files, and what another writer of it could
// do. A writer of the user table can add a login to any mailbox and read the
// passwords, so what lets others write it is an error; of the configuration
// a warning, unless every account may write it.
struct AdminFile {
  std::string_view writers_can;  // "change the settings", "add or change logins"
  bool holds_secrets = false;
  bool missing_is_error = false;
};

// Root and the service account: accounts whose rights over a file put
// nothing at risk that the server does not already trust them with.
bool Trusted(uid_t uid, const ServiceAccount& account) { return uid == kRootAccount || uid == account.uid; }

// The path from "/", the current folder put before a relative one.
std::string AbsolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::array<char, kMaxPathLength> current{};
  if (::getcwd(current.data(), current.size()) == nullptr) return path;
  const std::string folder(current.data());
  return folder == "/" ? folder + path : folder + "/" + path;
}

// The path with every link resolved; nothing when some part is missing.
std::optional<std::string> ResolvedPath(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Whoever may write a folder on the way to a file can put a file or folder
// of their own in place of the next one down, and so replace the file: an
// account that owns the folder, a group other than root's that may write
// it, every account when others may. A sticky folder lets only root, its
// owner and an entry's owner remove or rename that entry, so a sticky
// folder of a trusted owner guards an entry that is there (whose own owner
// is judged one step down, or as the file's owner); a missing one anybody
// may make.
void CheckFoldersOnTheWay(const std::string& path, const AdminFile& role, const ServiceAccount& account,
                          std::set<std::string>& judged, Findings& findings) {
  const Severity severity = role.holds_secrets ? Severity::kError : Severity::kWarning;
  std::string entry = AbsolutePath(path);
  for (bool file = true; entry != "/"; file = false) {
    const std::size_t slash = entry.rfind('/');
    if (slash == std::string::npos) return;
    const std::string folder = slash == 0 ? "/" : entry.substr(0, slash);
    const std::string replaced =
        file ? "a file of their own in its place" : "a folder of their own in place of " + entry;
    struct stat folder_status {};
    struct stat entry_status {};
    const bool entry_exists = ::lstat(entry.c_str(), &entry_status) == 0;
    if (judged.insert(folder).second && ::stat(folder.c_str(), &folder_status) == 0 &&
        S_ISDIR(folder_status.st_mode)) {
      const bool sticky_guard = (folder_status.st_mode & S_ISVTX) != 0 &&
                                Trusted(folder_status.st_uid, account) && entry_exists;
      const std::string at = path + ": " + folder;
      if (sticky_guard) {
        // Nobody else can take the entry away.
      } else if ((folder_status.st_mode & S_IWOTH) != 0) {
        findings.Error(at + " is writable by every account, who can put " + replaced + ": " +
                       ((folder_status.st_mode & S_ISVTX) != 0 ? "keep the file in a folder only root can write"
                                                               : "chmod o-w " + folder));
      } else if ((folder_status.st_mode & S_IWGRP) != 0 && folder_status.st_gid != kRootGroup) {
        findings.Add(severity, at + " is writable by the members of group " + GroupName(folder_status.st_gid) +
                                   ", who can put " + replaced + ": chmod g-w " + folder);
      } else if (!Trusted(folder_status.st_uid, account)) {
        findings.Add(severity, at + " belongs to " + AccountName(folder_status.st_uid) + ", who can put " + replaced +
                                   ": chown root " + folder);
      }
    }
    entry = folder;
  }
}

// The owner and the group that may write the file itself.
void CheckFileWriters(const std::string& path, const struct stat& status, const AdminFile& role,
                      const ServiceAccount& account, Findings& findings) {
  const Severity severity = role.holds_secrets ? Severity::kError : Severity::kWarning;
  const std::string who_can = ", who can " + std::string(role.writers_can);
  if ((status.st_mode & S_IWOTH) == 0 && (status.st_mode & S_IWGRP) != 0 && status.st_gid != kRootGroup) {
    findings.Add(severity, path + ": writable by the members of group " + GroupName(status.st_gid) + who_can +
                               ": chmod g-w " + path);
  }
  if (!Trusted(status.st_uid, account)) {
    // The server reads the user table as its own, the settings as root's.
    findings.Add(severity, path + ": owned by " + AccountName(status.st_uid) + who_can + ": chown " +
                               (role.holds_secrets ? account.name : "root") + " " + path);
  }
}

// The folders on the way to the file, and, when it is reached through a
// link, those on the way to the file itself as well.
void CheckFoldersOnBothWays(const std::string& path, const AdminFile& role, const ServiceAccount& account,
                            Findings& findings) {
  std::set<std::string> judged;
  CheckFoldersOnTheWay(path, role, account, judged, findings);
  if (const std::optional<std::string> resolved = ResolvedPath(path); resolved && *resolved != AbsolutePath(path)) {
    CheckFoldersOnTheWay(*resolved, role, account, judged, findings);
  }
}

// Owner, mode bits and readability of an administrator's file, and who
// else may change it; nothing read when the account cannot open it.
std::optional<std::string> ReadAsAccount(const std::string& path, const ServiceAccount& account, const AdminFile& role,
                                         Findings& findings) {
  CheckFoldersOnBothWays(path, role, account, findings);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (role.missing_is_error) {
      findings.Error(path + ": missing: the server refuses every client");
    } else {
      findings.Warn(path + ": missing: the server runs on the defaults and logs that at every connection");
    }
    return std::nullopt;
  }
  if (std::optional<std::string> problem = AccessProblem(account, path, kReadRight, false)) {
    findings.Error(*problem + (role.missing_is_error ? ": the server refuses every client"
                                                     : ": the server runs on the defaults"));
    return std::nullopt;
  }
  if ((status.st_mode & S_IWOTH) != 0) {
    findings.Error(path + ": writable by every account");
  }
  CheckFileWriters(path, status, role, account, findings);
  if ((status.st_mode & S_IROTH) != 0) {
    if (role.holds_secrets) {
      findings.Error(path + ": readable by every account, and it holds the passwords");
    } else {
      // The settings hold no secret; every account may learn the paths.
      findings.Note(path + ": readable by every account");
    }
  } else if (role.holds_secrets && (status.st_mode & S_IRGRP) != 0 && status.st_gid != account.gid) {
    // Where the service account reads it through that group, the fix is
    // to give the file its own group instead.
    findings.Error(path + ": readable by the members of group " + GroupName(status.st_gid) +
                   ", and it holds the passwords: " +
                   (status.st_uid == account.uid ? "chmod g-r " + path
                                                 : "chgrp " + GroupName(account.gid) + " " + path));
  }
  std::optional<std::string> content = ReadSmallFile(path);
  if (!content) findings.Error(path + ": cannot be read");
  return content;
}

Settings CheckSettings(const std::string& path, const std::vector<std::string>& overrides,
                       const ServiceAccount& account, CheckReport& report, Findings& findings) {
  Settings settings;
  const std::optional<std::string> content =
      ReadAsAccount(path, account, {.writers_can = "change the settings"}, findings);
  std::map<std::string, int> set_on_line;
  if (content) {
    ApplySettingsText(*content, settings);
    for (const ConfigLineVerdict& verdict : ClassifySettingsText(*content)) {
      switch (verdict.use) {
        case LineUse::kApplied: {
          const auto [earlier, first] = set_on_line.try_emplace(verdict.key, verdict.line_number);
          if (!first) {
            findings.Note(At(path, verdict.line_number) + verdict.key + " is set again (first on line " +
                          IntToText(earlier->second) + "); the last line wins");
            earlier->second = verdict.line_number;
          }
          for (const SettingRow& row : SettingRows()) {
            if (row.key != verdict.key) continue;
            for (const std::string& warning : row.check_value(verdict.value)) {
              findings.Warn(At(path, verdict.line_number) + warning);
            }
          }
          break;
        }
        case LineUse::kIgnored:
          findings.Warn(At(path, verdict.line_number) + "ignored: " + verdict.reason);
          break;
        case LineUse::kNotRead:
          findings.Warn(At(path, verdict.line_number) + "ignored: " + verdict.reason);
          break;
        case LineUse::kComment:
        case LineUse::kBlank:
          break;
      }
    }
  }
  // A port's command line, after the file, as the server reads it.
  std::set<std::string> from_command_line;
  for (const std::string& line : overrides) {
    ApplySettingLine(line, settings);
    from_command_line.insert(line.substr(0, line.find('=')));
  }
  SettingsAdvice advice = AdviseOnSettings(settings);
  for (std::string& warning : advice.warnings) findings.Warn(path + ": " + warning);
  for (std::string& note : advice.notes) findings.Note(path + ": " + note);
  for (const SettingRow& row : SettingRows()) {
    std::string line = std::string(row.key) + "=" + row.show(settings);
    if (from_command_line.contains(std::string(row.key))) {
      line += " (command line)";
    } else if (!set_on_line.contains(std::string(row.key))) {
      line += " (default)";
    }
    report.settings.push_back(std::move(line));
  }
  return settings;
}

// The name takes the place of $USER in the mailbox path, so a "/" in it,
// or a name "." or "..", makes the mailbox some other folder than one of
// its own: the server serves it, or refuses the login where the path leads
// out of the folder the confinement leaves it.
std::optional<std::string> NameOutsideItsMailbox(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return "a \"/\" in the name";
  if (name == "." || name == "..") return "the name \"" + std::string(name) + "\"";
  return std::nullopt;
}

// An estimate as it reads best: milliseconds below a second, then seconds
// with tenths below a hundred.
std::string MicrosText(std::uint64_t micros) {
  if (micros < 1'000'000) return IntToText(static_cast<std::int64_t>(micros / 1'000)) + " ms";
  const std::uint64_t tenths = micros / 100'000;
  if (tenths >= 1'000) {
    return IntToText(static_cast<std::int64_t>(std::min<std::uint64_t>(micros / 1'000'000, INT64_MAX))) + " s";
  }
  const std::string fraction = tenths % 10 == 0 ? "" : "." + IntToText(static_cast<std::int64_t>(tenths % 10));
  return IntToText(static_cast<std::int64_t>(tenths / 10)) + fraction + " s";
}

// A {CRYPT} entry's hash: its method, whether the crypt library can check
// it, and its cost, judged from its parameters (the check runs no hash
// costlier than kCostlyHashMicros).
void CheckStoredHash(const std::string& at, const std::string& name, std::string_view hash, Findings& findings) {
  const std::uint64_t micros = EstimatedHashMicros(hash);
  if (micros > kMaxServedHashMicros) {
    findings.Error(at + "user " + name + " has a hash whose cost parameters ask for about " + MicrosText(micros) +
                   " a check, more than the " + MicrosText(kMaxServedHashMicros) +
                   " the server runs: it refuses the entry; make a new hash with: orvendal-admin hash");
    return;
  }
  if (micros > kCostlyHashMicros) {
    findings.Warn(at + "user " + name + " has a hash whose cost parameters ask for about " + MicrosText(micros) +
                  " a check: logins of this user take as long, and those of unknown users and clear-text entries at least"
                  " as long; make one of a lower cost with: orvendal-admin hash --cost");
  }
  switch (CheckHash(hash)) {
    case HashHealth::kGood:
      break;
    case HashHealth::kLegacy:
      findings.Warn(at + "user " + name + " has a hash of a weak method; make a new one with: orvendal-admin hash");
      break;
    case HashHealth::kUnusable:
      findings.Error(at + "user " + name + " has a {CRYPT} password that is no hash the crypt library can check: no password matches it");
      break;
  }
}

// The entries the server would use, by name, for the mailbox checks.
std::vector<std::string> CheckUsers(const std::string& path, std::string_view mail_dir, const ServiceAccount& account,
                                    Findings& findings) {
  const std::optional<std::string> content = ReadAsAccount(
      path, account, {.writers_can = "add or change logins", .holds_secrets = true, .missing_is_error = true}, findings);
  if (!content) return {};
  std::vector<std::string> names;
  std::map<std::string, int> first_line;
  int entries = 0;
  for (const UserLineVerdict& verdict : ClassifyUserTable(*content)) {
    if (verdict.use == UserLineUse::kSkipped) continue;
    ++entries;
    const std::string at = At(path, verdict.line_number);
    if (verdict.use == UserLineUse::kInvalid) {
      findings.Error(at + (verdict.name.empty() ? "invalid entry: the line starts with a blank (empty user name)"
                                                : "invalid entry: no password after \"" + verdict.name +
                                                      " \" (one blank between name and password)") +
                     "; the server refuses every client while it is there");
      continue;
    }
    if (!verdict.ignored_rest.empty()) {
      // Told by its length only: the rest of a password line may be the
      // rest of a password with blanks, or an old one kept beside a hash.
      findings.Warn(at + IntToText(static_cast<std::int64_t>(verdict.ignored_rest.size())) +
                    " bytes after the password are ignored (not shown: they may be a secret)");
    }
    if (const std::optional<std::string> reason = NameOutsideItsMailbox(verdict.name);
        reason && ExpandMailDir(mail_dir, verdict.name) != mail_dir) {
      findings.Warn(at + "user " + verdict.name + ": " + *reason + " makes its mailbox " +
                    ExpandMailDir(mail_dir, verdict.name) +
                    ", no folder of its own: the server serves that folder, or refuses the login where it lies outside"
                    " the folder of the mailboxes; give the user a name without \"/\" other than \".\" and \"..\"");
    }
    if (std::string_view(verdict.name).starts_with(kUtf8Bom)) {
      findings.Warn(at + "the user name starts with a byte-order mark; save the file without one");
    }
    const auto [earlier, first] = first_line.try_emplace(verdict.name, verdict.line_number);
    if (!first) {
      findings.Warn(at + "user " + verdict.name + " repeats line " + IntToText(earlier->second) +
                    ": USER/PASS, APOP and AUTH LOGIN take the later password, AUTH PLAIN takes either");
    } else {
      names.push_back(verdict.name);
    }
    if (const std::optional<std::string_view> hash = StoredHash(verdict.password)) {
      CheckStoredHash(at, verdict.name, *hash, findings);
    } else {
      findings.Warn(at + "user " + verdict.name + " has a clear-text password; make a hash with: orvendal-admin hash");
    }
  }
  if (entries == 0) findings.Error(path + ": no users: the server refuses every client");
  return names;
}

bool IsLink(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

void CheckMailboxes(const Settings& settings, const std::vector<std::string>& names, const ServiceAccount& account,
                    Findings& findings) {
  std::set<std::string> checked;
  for (const std::string& name : names) {
    const std::string folder = ExpandMailDir(settings.mail_dir, name);
    if (!checked.insert(folder).second) continue;
    const std::string of_user = "mailbox of " + name + ": ";
    // The server opens no mailbox folder through a link, and new/ and cur/
    // only as folders of their own.
    const std::string folder_itself = folder.substr(0, folder.find_last_not_of('/') + 1);
    if (IsLink(folder_itself)) {
      findings.Error(of_user + folder_itself + " is a symbolic link, and the server opens no mailbox folder through a"
                     " link: logins of " + name + " will fail; put the folder itself in its place");
      continue;
    }
    if (IsLink(folder + "new")) {
      findings.Error(of_user + folder + "new is a symbolic link, which the server does not follow: " + name +
                     " always finds the mailbox empty; put the folder itself in its place");
      continue;
    }
    if (settings.keep_mails && IsLink(folder + "cur")) {
      findings.Error(of_user + folder + "cur is a symbolic link, which the server does not follow: the messages " +
                     name + " deletes stay in new/; put the folder itself in its place");
      continue;
    }
    // The lock file is made in the folder; the scan reads new/ and QUIT
    // removes from it (or moves into cur/ with KEEPMAILS).
    struct Need {
      std::string path;
      unsigned rights;
    };
    std::vector<Need> needs = {{folder, kReadRight | kWriteRight | kSearchRight},
                               {folder + "new", kReadRight | kWriteRight | kSearchRight}};
    if (settings.keep_mails) needs.push_back({folder + "cur", kWriteRight | kSearchRight});
    for (const Need& need : needs) {
      if (std::optional<std::string> problem = AccessProblem(account, need.path, need.rights, true)) {
        findings.Error("mailbox of " + name + ": " + *problem);
        break;
      }
    }
    // Whoever may write one of them can take messages away, put their own
    // in, or replace new/ and cur/ and the lock file.
    for (const std::string& path : {folder_itself, folder + "new", folder + "cur"}) {
      struct stat status {};
      if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || (status.st_mode & S_IWOTH) == 0) continue;
      findings.Warn(of_user + path + " is writable by every account, who can take messages away or put their own in:"
                    " chmod o-w " + path);
    }
  }
}

// A log folder that others may write lets them put a file or FIFO of their
// own by the log's name while it is missing (after every rotation), and
// read or remove what is logged there.
void CheckLogFolder(const std::string& folder, const ServiceAccount& account, Findings& findings) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  const std::string risk = ", who can then put a file of their own by the log's name and read or remove the log: ";
  if ((status.st_mode & S_IWOTH) != 0) {
    findings.Warn("log: " + folder + " is writable by every account" + risk + "make it writable only by " +
                  account.name + " (chmod o-w " + folder + ")");
  } else if ((status.st_mode & S_IWGRP) != 0 && status.st_gid != account.gid) {
    findings.Warn("log: " + folder + " is writable by the members of group " + GroupName(status.st_gid) + risk +
                  "make it writable only by " + account.name + " (chmod g-w " + folder + ")");
  }
}

void CheckLog(const Settings& settings, const ServiceAccount& account, Findings& findings) {
  if (settings.log_level <= 0) return;
  const std::string& file = settings.log_file;
  const std::size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  CheckLogFolder(folder, account, findings);
  struct stat status {};
  if (::lstat(file.c_str(), &status) == 0) {
    // The server follows no link by the log's name, and writes to no file
    // that has another name as well.
    if (S_ISLNK(status.st_mode)) {
      findings.Error("log: " + file + " is a symbolic link, which the server does not follow: every log line is "
                     "lost; set LOGFILE to the file itself");
      return;
    }
    if (S_ISREG(status.st_mode) && status.st_nlink > 1) {
      findings.Error("log: " + file + " has " + IntToText(static_cast<std::int64_t>(status.st_nlink)) +
                     " names (hard links), and the server writes to no such file: every log line is lost; remove "
                     "its other names or make a new log");
      return;
    }
    if (status.st_uid != account.uid) {
      findings.Warn("log: " + file + " is owned by " + AccountName(status.st_uid) + ", not by " + account.name +
                    ", who can read, change or remove what is logged: chown " + account.name + " " + file);
    }
    if (std::optional<std::string> problem = AccessProblem(account, file, kWriteRight, false)) {
      findings.Error("log: " + *problem + ": every log line is lost");
    }
    return;
  }
  if (std::optional<std::string> problem = AccessProblem(account, folder, kWriteRight | kSearchRight, true)) {
    findings.Error("log: " + file + " does not exist and " + *problem + ": every log line is lost");
  }
}

// What the server does when it cannot start TLS in that mode.
std::string WithoutTls(TlsMode mode) {
  return std::string("the server cannot start TLS: ") +
         (mode == TlsMode::kImplicit ? "every connection ends" : "STLS is not offered");
}

// A certificate's time as "2 Jan 2028 16:37:57 UTC".
std::string CertificateTimeText(const ASN1_TIME* time) {
  struct tm parts {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1 || parts.tm_mon < 0 ||
      parts.tm_mon >= static_cast<int>(kMonthNames.size())) {
    return "an unreadable date";
  }
  const auto two_digits = [](int value) { return (value < 10 ? "0" : "") + IntToText(value); };
  return IntToText(parts.tm_mday) + " " + std::string(kMonthNames[static_cast<std::size_t>(parts.tm_mon)]) + " " +
         IntToText(parts.tm_year + 1900) + " " + two_digits(parts.tm_hour) + ":" + two_digits(parts.tm_min) + ":" +
         two_digits(parts.tm_sec) + " UTC";
}

// Whether a TLS file is there and the service account may read it; the
// finding when not.
bool TlsFileReadable(std::string_view key, const std::string& path, const std::string& without_tls,
                     const ServiceAccount& account, Findings& findings) {
  if (path.empty()) {
    findings.Error(std::string(key) + " is not set: " + without_tls);
    return false;
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    findings.Error(path + ": missing: " + without_tls);
    return false;
  }
  if (std::optional<std::string> problem = AccessProblem(account, path, kReadRight, false)) {
    findings.Error(*problem + ": " + without_tls);
    return false;
  }
  return true;
}

// Whoever may change the key can put one of their own in its place, with a
// certificate to match, and pose as the server; whoever may change the
// certificate alone can make every handshake fail.
constexpr AdminFile kKeyFile{"put a key of their own in its place and pose as the server", true, true};
constexpr AdminFile kCertificateFile{"put a certificate of their own in its place", false, true};

// Who else may change a TLS file: its owner and group, and the folders on
// the way to it (and to where its links lead).
void CheckTlsFileWriters(const std::string& path, const AdminFile& role, const ServiceAccount& account,
                         Findings& findings) {
  CheckFoldersOnBothWays(path, role, account, findings);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return;
  if ((status.st_mode & S_IWOTH) != 0) {
    findings.Add(role.holds_secrets ? Severity::kError : Severity::kWarning,
                 path + ": writable by every account, who can " + std::string(role.writers_can) + ": chmod o-w " +
                     path);
  }
  CheckFileWriters(path, status, role, account, findings);
}

// Who else may read the private key: whoever can, can pose as the server.
void CheckKeyReaders(const std::string& path, const ServiceAccount& account, Findings& findings) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return;
  const std::string risk = ", who can pose as the server: ";
  if ((status.st_mode & S_IROTH) != 0) {
    findings.Error(path + ": the private key is readable by every account" + risk + "chmod o-r " + path);
  } else if ((status.st_mode & S_IRGRP) != 0 && status.st_gid != account.gid) {
    findings.Warn(path + ": the private key is readable by the members of group " + GroupName(status.st_gid) + risk +
                  (status.st_uid == account.uid ? "chmod g-r " + path : "chgrp " + GroupName(account.gid) + " " + path));
  }
}

// The session ticket key file, judged as the server reads it: whoever may
// read it can decrypt every session resumed with its keys.
void CheckTicketKeys(const Settings& settings, const ServiceAccount& account, Findings& findings) {
  const std::string& path = settings.tls_ticket_keys;
  if (path.empty()) return;
  if (settings.tls_mode == TlsMode::kOff) {
    findings.Note("TLSTICKETKEY is set but TLSMODE is off: " + path + " is not read");
    return;
  }
  const std::string without = ": sessions are not resumed";
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    findings.Error(path + ": missing" + without);
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    findings.Error(path + ": not a regular file" + without);
    return;
  }
  if (std::optional<std::string> problem = AccessProblem(account, path, kReadRight, false)) {
    findings.Error(*problem + without);
    return;
  }
  const std::string risk = ", who can decrypt every session resumed with its keys: ";
  if ((status.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    findings.Error(path + ": the ticket key file is open to every account" + risk + "chmod o-rw " + path +
                   " (until then the server refuses it" + without + ")");
  } else if ((status.st_mode & S_IRGRP) != 0 && status.st_gid != account.gid) {
    findings.Warn(path + ": the ticket key file is readable by the members of group " + GroupName(status.st_gid) +
                  risk + (status.st_uid == account.uid ? "chmod g-r " + path
                                                       : "chgrp " + GroupName(account.gid) + " " + path));
  }
  const TicketKeysParsed parsed = ReadTicketKeyFile(path, false);
  if (!parsed.keys) {
    findings.Error(parsed.failure + without);
    return;
  }
  findings.Note(path + ": " + IntToText(static_cast<std::int64_t>(parsed.keys->Count())) +
                (parsed.keys->Count() == 1 ? " ticket key" : " ticket keys, the first sealing new tickets"));
}

// The validity of the server's certificate against the present time.
void CheckCertificateDates(const std::string& path, const X509* certificate, Findings& findings) {
  const ASN1_TIME* not_before = X509_get0_notBefore(certificate);
  const ASN1_TIME* not_after = X509_get0_notAfter(certificate);
  int days = 0;
  int seconds = 0;
  if (X509_cmp_current_time(not_before) > 0) {
    findings.Error(path + ": the certificate is valid only from " + CertificateTimeText(not_before) +
                   ": clients refuse it until then");
  } else if (X509_cmp_current_time(not_after) < 0) {
    findings.Error(path + ": the certificate expired on " + CertificateTimeText(not_after) +
                   ": clients refuse it; put a new one in its place");
  } else if (ASN1_TIME_diff(&days, &seconds, nullptr, not_after) == 1 && days < kCertificateRenewalDays) {
    findings.Warn(path + ": the certificate expires on " + CertificateTimeText(not_after) + ", within " +
                  IntToText(kCertificateRenewalDays) + " days: put a new one in its place");
  } else {
    findings.Note(path + ": the certificate expires on " + CertificateTimeText(not_after));
  }
}

// The certificate chain and the key, loaded as the server loads them.
void CheckTls(const Settings& settings, const ServiceAccount& account, Findings& findings) {
  if (settings.tls_mode == TlsMode::kOff) return;
  const std::string without_tls = WithoutTls(settings.tls_mode);
  const std::string& certificate_path = settings.tls_certificate;
  const std::string& key_path = settings.tls_key;
  const bool certificate_readable = TlsFileReadable("TLSCERT", certificate_path, without_tls, account, findings);
  const bool key_readable = TlsFileReadable("TLSKEY", key_path, without_tls, account, findings);
  if (certificate_readable) CheckTlsFileWriters(certificate_path, kCertificateFile, account, findings);
  if (key_readable) {
    CheckTlsFileWriters(key_path, kKeyFile, account, findings);
    CheckKeyReaders(key_path, account, findings);
  }
  if (!certificate_readable && !key_readable) return;
  // The library's configuration file is not read, as in the server.
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    findings.Error("the TLS library cannot start: the key and the certificate are not checked");
    return;
  }
  const SslContextPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) {
    ERR_clear_error();
    findings.Error("the TLS library cannot start: the key and the certificate are not checked");
    return;
  }
  bool certificate_usable = false;
  if (certificate_readable) {
    certificate_usable = SSL_CTX_use_certificate_chain_file(context.get(), certificate_path.c_str()) == 1;
    ERR_clear_error();
    if (certificate_usable) {
      CheckCertificateDates(certificate_path, SSL_CTX_get0_certificate(context.get()), findings);
    } else {
      findings.Error(certificate_path + ": holds no usable PEM certificate: " + without_tls);
    }
  }
  if (!key_readable) return;
  if (SSL_CTX_use_PrivateKey_file(context.get(), key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    ERR_clear_error();
    findings.Error(key_path + (mismatch ? ": does not match the certificate in " + certificate_path
                                        : std::string(": holds no usable PEM private key")) +
                   ": " + without_tls);
    return;
  }
  if (certificate_usable && SSL_CTX_check_private_key(context.get()) != 1) {
    ERR_clear_error();
    findings.Error(key_path + ": does not match the certificate in " + certificate_path + ": " + without_tls);
  }
}

}  // namespace

int CheckReport::ExitStatus() const {
  int status = 0;
  for (const Finding& finding : findings) {
    if (finding.severity == Severity::kError) status = 2;
    // A warning raises the status only from 0, so it cannot lower an error: warning, error,
    // warning gives 1, 2, 2. Notes leave it alone.
    if (finding.severity == Severity::kWarning && status == 0) status = 1;
  }
  return status;
}

CheckReport CheckInstallation(const CheckPaths& paths, const ServiceAccount& account) {
  CheckReport report;
  Findings findings(report.findings);
  const Settings settings = CheckSettings(paths.config_file, paths.overrides, account, report, findings);
  const std::vector<std::string> names = CheckUsers(paths.users_file, settings.mail_dir, account, findings);
  CheckMailboxes(settings, names, account, findings);
  CheckLog(settings, account, findings);
  CheckTls(settings, account, findings);
  CheckTicketKeys(settings, account, findings);
  return report;
}

}  // namespace orvendal
