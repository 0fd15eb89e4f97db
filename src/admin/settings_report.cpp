#include "admin/settings_report.h"

#include <array>

#include "common/build_options.h"
#include "common/line_reading.h"
#include "common/text_conversions.h"
#include "proxy/trusted_proxies.h"

namespace orvendal {
namespace {

// A value that is a plain decimal integer reads as what it looks like; any
// other text is read by the number rule (12abc as 12, 1e3 as 1000, abc as 0).
bool IsPlainInteger(std::string_view value) {
  // Just one sign is dropped, so "+-5" still fails the digit loop, and a lone "-" becomes empty
  // and is refused below.
  if (!value.empty() && (value.front() == '-' || value.front() == '+')) value.remove_prefix(1);
  // Nine digits stay below the 32-bit limit (999999999 against 2147483647), so a text accepted
  // here cannot overflow an int32. Leading zeros count too: 0000000001 has ten digits and is not
  // plain.
  if (value.empty() || value.size() > 9) return false;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An empty result tells the caller that the text was plain, which CheckLogLevel and
// CheckCommandPause rely on before adding a range warning.
std::vector<std::string> NumberWarnings(std::string_view key, std::string_view value, std::int64_t read_as) {
  std::vector<std::string> warnings;
  if (!IsPlainInteger(value)) {
    warnings.push_back(std::string(key) + "=" + std::string(value) + " is not a plain whole number; it reads as " +
                       IntToText(read_as));
  }
  return warnings;
}

// Sends the value through ApplySettingLine into a scratch Settings, so the level reported is the
// one the real parser stores, narrowing to 8 bits included.
std::int8_t LogLevelOf(std::string_view value) {
  Settings settings;
  ApplySettingLine("LOGLEVEL=" + std::string(value), settings);
  return settings.log_level;
}

std::vector<std::string> CheckLogLevel(std::string_view value) {
  const std::int32_t number = RoundToInt(TextToNumber(value));
  const std::int8_t level = LogLevelOf(value);
  std::vector<std::string> warnings = NumberWarnings("LOGLEVEL", value, level);
  // With 300 the number is 300 but the level is 44 (300 - 256), so this warning appears. Text that
  // was not plain already has a warning naming the value it reads as.
  if (warnings.empty() && number != level) {
    warnings.push_back("LOGLEVEL=" + std::string(value) + " is outside -128 to 127; only its low 8 bits count, so it reads as " +
                       IntToText(level));
  }
  // Judged on the narrowed level and apart from the range warning: 256 becomes 0 and earns both.
  if (level <= 0) warnings.push_back("LOGLEVEL " + IntToText(level) + " turns the event log off");
  return warnings;
}

std::vector<std::string> CheckFakeBoxTrap(std::string_view value) {
  const std::int32_t trap = RoundToInt(TextToNumber(value));
  std::vector<std::string> warnings = NumberWarnings("FAKEBOXTRAP", value, trap);
  // Tests the converted number, so abc, which reads as 0, gets this warning as well as the one
  // about its spelling.
  if (trap <= 0) warnings.push_back("FAKEBOXTRAP " + IntToText(trap) + " never leads a client into the decoy mailbox");
  return warnings;
}

std::vector<std::string> CheckPath(std::string_view key, std::string_view value) {
  std::vector<std::string> warnings;
  // The value must not be empty, since front() on an empty view is undefined. Classify keeps that
  // rule by marking a line kApplied only when it has a value.
  if (value.front() != '/') {
    warnings.push_back(std::string(key) + "=" + std::string(value) +
                       " is relative: it is taken from the working folder the super-server gives the server");
  }
  return warnings;
}

std::vector<std::string> CheckMailDir(std::string_view value) {
  std::vector<std::string> warnings = CheckPath("MAILDIR", value);
  // Searched in upper case because ExpandMailDir replaces the placeholder in any letter case;
  // $user counts as present.
  if (UpperText(value).find("$USER") == std::string::npos) {
    warnings.push_back("MAILDIR=" + std::string(value) + " holds no $USER: every user shares one mailbox");
  }
  return warnings;
}

// A switch that only "1" turns on (KEEPMAILS, TLSREQUIRED).
std::vector<std::string> CheckSwitch(std::string_view key, std::string_view value) {
  std::vector<std::string> warnings;
  if (value != "1" && value != "0") {
    warnings.push_back(std::string(key) + "=" + std::string(value) + " reads as off: only 1 switches it on");
  }
  return warnings;
}

std::vector<std::string> CheckCommandPause(std::string_view value) {
  Settings settings;
  ApplySettingLine("COMMANDPAUSE=" + std::string(value), settings);
  const std::int64_t milliseconds = settings.command_pause.count();
  std::vector<std::string> warnings = NumberWarnings("COMMANDPAUSE", value, milliseconds);
  // A negative number such as -5 is a plain integer and passes NumberWarnings; it shows up here
  // when the stored pause differs from it. Plain values have at most nine digits, which a double
  // holds exactly, so the comparison has no rounding error.
  if (warnings.empty() && TextToNumber(value) != static_cast<double>(milliseconds)) {
    warnings.push_back("COMMANDPAUSE=" + std::string(value) + " is outside 0 to " +
                       IntToText(static_cast<std::int32_t>(kMaxCommandPause.count())) + " and counts as " +
                       IntToText(static_cast<std::int32_t>(milliseconds)));
  }
  return warnings;
}

std::vector<std::string> CheckTrustedProxies(std::string_view value) {
  std::vector<std::string> warnings;
  // The loop binds to a member of the returned object, which keeps that temporary alive until the
  // loop ends. Putting a function call between the two could lose that.
  for (const std::string& entry : ParseTrustedProxies(value).invalid_entries) {
    warnings.push_back("TRUSTEDPROXIES entry \"" + entry +
                       "\" is no numeric address or range: it is ignored, so that balancer is not trusted");
  }
  return warnings;
}

// A limit above 0 but below the least one counts as the least.
std::int32_t EffectiveIdleTimeout(std::int32_t seconds) {
  // Zero and negative values pass through unchanged, and AdviseOnSettings takes them as no limit
  // at all.
  return seconds > 0 && seconds < kIdleTimeoutMinimum ? kIdleTimeoutMinimum : seconds;
}

std::string ShowIdleTimeout(const Settings& settings) {
  const std::int32_t effective = EffectiveIdleTimeout(settings.idle_timeout);
  std::string shown = IntToText(settings.idle_timeout);
  if (effective != settings.idle_timeout) shown += " (counts as " + IntToText(effective) + ")";
  return shown;
}

std::vector<std::string> CheckIdleTimeout(std::string_view value) {
  const std::int32_t seconds = RoundToInt(TextToNumber(value));
  std::vector<std::string> warnings = NumberWarnings("IDLETIMEOUT", value, seconds);
  // The two differ just for values from 1 up to one below the minimum, so 0 and negative values
  // bring no warning here.
  if (EffectiveIdleTimeout(seconds) != seconds) {
    warnings.push_back("IDLETIMEOUT " + IntToText(seconds) + " is below " + IntToText(kIdleTimeoutMinimum) +
                       " seconds and counts as " + IntToText(kIdleTimeoutMinimum));
  }
  return warnings;
}

std::vector<std::string> CheckLockStaleAge(std::string_view value) {
  const std::int32_t seconds = RoundToInt(TextToNumber(value));
  std::vector<std::string> warnings = NumberWarnings("LOCKSTALEAGE", value, seconds);
  // Uses the number converted from this text, because a Settings object would show the earlier
  // value once the line is ignored.
  if (seconds < 1) {
    warnings.push_back("LOCKSTALEAGE " + IntToText(seconds) + " is below 1 second and ignored; the value before stays");
  }
  return warnings;
}

std::vector<std::string> CheckTlsMode(std::string_view value) {
  std::vector<std::string> warnings;
  const std::string mode = UpperText(value);
  if (mode != "OFF" && mode != "IMPLICIT" && mode != "STLS") {
    warnings.push_back("TLSMODE=" + std::string(value) + " is none of off, implicit and stls: it reads as off");
  }
  return warnings;
}

constexpr std::array kRows{
    SettingRow{"LOGLEVEL", [](const Settings& s) { return IntToText(s.log_level); }, CheckLogLevel},
    SettingRow{"FAKEBOXTRAP", [](const Settings& s) { return IntToText(s.fake_box_trap); }, CheckFakeBoxTrap},
    SettingRow{"LOGFILE", [](const Settings& s) { return s.log_file; },
               [](std::string_view value) { return CheckPath("LOGFILE", value); }},
    SettingRow{"MAILDIR", [](const Settings& s) { return s.mail_dir; }, CheckMailDir},
    SettingRow{"KEEPMAILS", [](const Settings& s) { return std::string(s.keep_mails ? "1" : "0"); },
               [](std::string_view value) { return CheckSwitch("KEEPMAILS", value); }},
    SettingRow{"COMMANDPAUSE",
               [](const Settings& s) { return IntToText(static_cast<std::int32_t>(s.command_pause.count())); },
               CheckCommandPause},
    SettingRow{"TRUSTEDPROXIES", [](const Settings& s) { return s.trusted_proxies; }, CheckTrustedProxies},
    SettingRow{"IDLETIMEOUT", ShowIdleTimeout, CheckIdleTimeout},
    SettingRow{"LOCKSTALEAGE", [](const Settings& s) { return IntToText(s.lock_stale_age); }, CheckLockStaleAge},
    SettingRow{"TLSMODE", [](const Settings& s) { return std::string(TlsModeName(s.tls_mode)); }, CheckTlsMode},
    SettingRow{"TLSCERT", [](const Settings& s) { return s.tls_certificate; },
               [](std::string_view value) { return CheckPath("TLSCERT", value); }},
    SettingRow{"TLSKEY", [](const Settings& s) { return s.tls_key; },
               [](std::string_view value) { return CheckPath("TLSKEY", value); }},
    SettingRow{"TLSTICKETKEY", [](const Settings& s) { return s.tls_ticket_keys; },
               [](std::string_view value) { return CheckPath("TLSTICKETKEY", value); }},
    SettingRow{"TLSREQUIRED", [](const Settings& s) { return std::string(s.tls_required ? "1" : "0"); },
               [](std::string_view value) { return CheckSwitch("TLSREQUIRED", value); }},
};

const SettingRow* FindRow(std::string_view upper_key) {
  for (const SettingRow& row : kRows) {
    if (row.key == upper_key) return &row;
  }
  return nullptr;
}

// The order of the tests matters: comments first, then blank lines, then the key and the value. A
// blank line has no key and would otherwise be reported as a faulty setting.
ConfigLineVerdict Classify(std::string_view line) {
  ConfigLineVerdict verdict;
  const SettingLine split = SplitSettingLine(line);
  if (split.comment) {
    verdict.use = LineUse::kComment;
    return verdict;
  }
  // The byte-order mark is removed first, so a line holding nothing else counts as blank.
  if (TrimText(StripBom(line)).empty()) {
    verdict.use = LineUse::kBlank;
    return verdict;
  }
  verdict.use = LineUse::kIgnored;
  // The key is tested before the value, so a line lacking both is reported for its key.
  if (split.key.empty()) {
    verdict.reason = "no key before the \"=\"";
  } else if (split.value.empty()) {
    verdict.reason = "no value after the \"=\"";
  } else if (const SettingRow* row = FindRow(UpperText(split.key))) {
    // The key is copied from the table and not from the line: loglevel=3 gives LOGLEVEL and 3.
    verdict.use = LineUse::kApplied;
    verdict.key = std::string(row->key);
    verdict.value = std::string(split.value);
  } else if (split.key.find('\t') != std::string_view::npos) {
    // Printed in a report, a key with a trailing tab looks just like the correct one, so the
    // reason names the tab.
    verdict.reason = "unknown key \"" + std::string(split.key) + "\" (a tab is part of the key; only blanks are trimmed)";
  } else {
    verdict.reason = "unknown key \"" + std::string(split.key) + "\"";
  }
  return verdict;
}

}  // namespace

std::span<const SettingRow> SettingRows() { return kRows; }

SettingsAdvice AdviseOnSettings(const Settings& settings) {
  SettingsAdvice advice;
  // Compares the limit that really applies: a configured value below the minimum is weighed as the
  // minimum.
  const std::int32_t idle = EffectiveIdleTimeout(settings.idle_timeout);
  const std::string stale = IntToText(settings.lock_stale_age);
  if (idle <= 0) {
    advice.notes.push_back("no idle limit: where other hosts share the mail store, a client silent for longer than "
                           "LOCKSTALEAGE (" + stale + " s) loses its mailbox to a login there");
  } else if (settings.lock_stale_age <= idle) {
    // Equal values are warned about too. With an effective limit of 600, a lock age of 600 is
    // reported and 601 is not, because the lock must outlast the limit.
    advice.warnings.push_back("LOCKSTALEAGE " + stale + " is not longer than the idle limit " + IntToText(idle) +
                              " s: where other hosts share the mail store, a session waiting for its client can "
                              "lose its lock to a login there");
  }
  return advice;
}

std::vector<ConfigLineVerdict> ClassifySettingsText(std::string_view content) {
  std::vector<ConfigLineVerdict> verdicts;
  TextLines lines(content);
  int line_number = 0;
  // The same walk as ApplySettingsText: at least one line, at most kMaxConfigLines.
  do {
    ++line_number;
    ConfigLineVerdict verdict = Classify(lines.ReadLine());
    // Classify knows nothing of positions and leaves the number at 0, so it is filled in here,
    // counting from 1.
    verdict.line_number = line_number;
    verdicts.push_back(std::move(verdict));
  } while (!lines.AtEndOfFile() && line_number < kMaxConfigLines);
  // Runs only when the first loop stopped at the line limit with text left over.
  while (!lines.AtEndOfFile()) {
    ++line_number;
    ConfigLineVerdict verdict = Classify(lines.ReadLine());
    if (verdict.use != LineUse::kBlank && verdict.use != LineUse::kComment) {
      // Starts from a fresh verdict to drop the key, value or reason that Classify filled in,
      // since a setting down here has no effect. Blank and comment lines keep their verdict.
      verdict = ConfigLineVerdict{};
      verdict.use = LineUse::kNotRead;
      verdict.reason = "past line " + IntToText(kMaxConfigLines) + ", where the server stops reading";
    }
    // Must come after the reset above, which would set the number back to 0.
    verdict.line_number = line_number;
    verdicts.push_back(std::move(verdict));
  }
  return verdicts;
}

}  // namespace orvendal
