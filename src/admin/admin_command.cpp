/*
 * Picks one of two administrator commands from the first argument, runs it and returns its exit
 * status. Both commands read their options through TakeOption and hand a bad argument to Usage,
 * whose status they return. The check command fills in paths and an account, lets
 * CheckInstallation do the judging and prints its report. The hash command settles method, cost
 * and user name before it asks for a password, then prints one user table entry. That entry goes
 * to stdout and the complaints to stderr, so the output can be appended to the table.
 */
#include "admin/admin_command.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "admin/installation_check.h"
#include "config/setting_overrides.h"
#include "admin/password_input.h"
#include "admin/service_account.h"
#include "auth/password_hash.h"
#include "common/text_conversions.h"

namespace orvendal {
namespace {

// The same number as CheckReport::ExitStatus gives for an error finding, so 2 from a check run has
// two meanings.
constexpr int kUsageStatus = 2;
constexpr std::string_view kUsage =
    "usage: orvendal-admin check [--config FILE] [--users FILE] [--account NAME] [TLSMODE=M] [TLSREQUIRED=N]\n"
    "       orvendal-admin hash [--method yescrypt|sha512|sha256|bcrypt] [--cost N] [USER]\n";

int Usage(std::string_view complaint) {
  // A string_view need not end in a NUL, so the length goes along as the precision.
  if (!complaint.empty()) std::fprintf(stderr, "orvendal-admin: %.*s\n", static_cast<int>(complaint.size()), complaint.data());
  std::fputs(std::string(kUsage).c_str(), stderr);
  return kUsageStatus;
}

// Takes "--name VALUE" from the arguments at i; false when i holds another
// option. A missing value is a usage error, reported through `missing`.
bool TakeOption(std::span<const std::string_view> arguments, std::size_t& i, std::string_view name,
                std::optional<std::string>& value, bool& missing) {
  if (arguments[i] != name) return false;
  if (i + 1 >= arguments.size()) {
    // The index stays on the option here, so the caller's complaint can name it.
    missing = true;
    return true;
  }
  // Leaves i on the value, and the caller's loop then steps past it: with "--cost 12" at 0 and 1,
  // i becomes 1 and the next round starts at 2. A repeated option overwrites the earlier value.
  value = std::string(arguments[++i]);
  return true;
}

std::string_view SeverityWord(Severity severity) {
  switch (severity) {
    case Severity::kNote:
      return "note";
    case Severity::kWarning:
      return "warning";
    case Severity::kError:
      return "error";
  }
  return "error";
}

int RunCheck(std::span<const std::string_view> arguments, std::string_view config_file, std::string_view users_file) {
  std::optional<std::string> config, users, account_name;
  std::vector<std::string> overrides;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    bool missing = false;
    // A port's mode as its unit or xinetd service gives it to the server.
    if (IsSettingOverride(arguments[i])) {
      // Kept in command line order, since CheckSettings applies them one after another on top of
      // the file.
      overrides.emplace_back(arguments[i]);
      continue;
    }
    // The chain stops at the first name that matches, so at most one call moves i. When none
    // matches, i still points at the unknown argument.
    if (!TakeOption(arguments, i, "--config", config, missing) && !TakeOption(arguments, i, "--users", users, missing) &&
        !TakeOption(arguments, i, "--account", account_name, missing)) {
      return Usage("check: unknown argument " + std::string(arguments[i]));
    }
    if (missing) return Usage("check: " + std::string(arguments[i]) + " needs a value");
  }
  ServiceAccount account;
  if (account_name) {
    std::optional<ServiceAccount> found = FindAccount(*account_name);
    if (!found) return Usage("check: no account " + *account_name + " on this system");
    account = std::move(*found);
  } else {
    account = DefaultServiceAccount();
  }
  const CheckPaths paths{config.value_or(std::string(config_file)), users.value_or(std::string(users_file)),
                         std::move(overrides)};
  const CheckReport report = CheckInstallation(paths, account);

  std::printf("Configuration file: %s\nUser table: %s\nService account: %s (uid %ld)\nEffective settings:\n",
              paths.config_file.c_str(), paths.users_file.c_str(), account.name.c_str(), static_cast<long>(account.uid));
  for (const std::string& line : report.settings) std::printf("  %s\n", line.c_str());
  int errors = 0, warnings = 0;
  for (const Finding& finding : report.findings) {
    // Notes are printed but counted in neither total: one note and two warnings end in "0
    // error(s), 2 warning(s)" and status 1.
    errors += finding.severity == Severity::kError ? 1 : 0;
    warnings += finding.severity == Severity::kWarning ? 1 : 0;
    const std::string_view word = SeverityWord(finding.severity);
    std::printf("%.*s: %s\n", static_cast<int>(word.size()), word.data(), finding.text.c_str());
  }
  std::printf("%d error(s), %d warning(s)\n", errors, warnings);
  return report.ExitStatus();
}

int RunHash(std::span<const std::string_view> arguments) {
  std::optional<std::string> method, cost_text, user;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    bool missing = false;
    if (TakeOption(arguments, i, "--method", method, missing) || TakeOption(arguments, i, "--cost", cost_text, missing)) {
      if (missing) return Usage("hash: " + std::string(arguments[i]) + " needs a value");
    } else if (!arguments[i].starts_with("-") && !user) {
      // The first bare word is the user; a second one falls through to the complaint below.
      user = std::string(arguments[i]);
    } else {
      return Usage("hash: unknown argument " + std::string(arguments[i]));
    }
  }
  const std::optional<std::string_view> prefix = HashMethodPrefix(method.value_or("yescrypt"));
  if (!prefix) return Usage("hash: unknown method " + *method);
  // Remains 0 without --cost, a value the option itself cannot give.
  unsigned long cost = 0;
  if (cost_text) {
    const std::int32_t number = RoundToInt(TextToNumber(*cost_text));
    // Turning the number back into text refuses loose spellings: "012" reads as 12, whose text
    // "12" differs, and "12.5" differs from any whole number.
    if (number <= 0 || IntToText(number) != *cost_text) return Usage("hash: --cost takes a whole number above 0");
    cost = static_cast<unsigned long>(number);
  }
  // In the table a blank ends the name and a leading # makes a comment: "ann lee" would become
  // user ann.
  if (user && (user->find(' ') != std::string::npos || user->starts_with("#"))) {
    return Usage("hash: a user name holds no blank and does not start with #");
  }
  const std::optional<std::string> password = ReadNewPassword(STDIN_FILENO, STDERR_FILENO);
  if (!password) {
    std::fputs("orvendal-admin: hash: no password given\n", stderr);
    return 1;
  }
  // A cost outside the method's range shows up here, after the password was read, and ends in
  // status 1 rather than 2.
  const std::optional<std::string> hash = MakeHash(*password, *prefix, cost);
  if (!hash) {
    std::fputs("orvendal-admin: hash: the crypt library refused (is the cost within the method's range?)\n", stderr);
    return 1;
  }
  if (password->find(' ') != std::string::npos) {
    std::fputs("orvendal-admin: note: a password with a blank works with AUTH only, not with USER/PASS\n", stderr);
  }
  std::printf("%s%s%.*s%s\n", user ? user->c_str() : "", user ? " " : "", static_cast<int>(kCryptPrefix.size()),
              kCryptPrefix.data(), hash->c_str());
  // Usually appended to the user table: a full disk must not pass for an
  // added user.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    // The printf may have done no more than fill the buffer, so a failed write can first appear at
    // the flush.
    std::fputs("orvendal-admin: hash: the entry could not be written\n", stderr);
    return 1;
  }
  return 0;
}

}  // namespace

int RunAdminCommand(std::span<const std::string_view> arguments, std::string_view config_file,
                    std::string_view users_file) {
  if (arguments.empty()) return Usage("");
  const std::string_view command = arguments.front();
  // Needs the emptiness test above: front and subspan(1) are undefined on an empty span.
  const std::span<const std::string_view> rest = arguments.subspan(1);
  if (command == "check") return RunCheck(rest, config_file, users_file);
  if (command == "hash") return RunHash(rest);
  if (command == "--help" || command == "help") {
    // Help that was asked for goes to stdout with status 0, unlike Usage.
    std::fputs(std::string(kUsage).c_str(), stdout);
    return 0;
  }
  return Usage("unknown command " + std::string(command));
}

}  // namespace orvendal
