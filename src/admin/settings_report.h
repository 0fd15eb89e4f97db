#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"

namespace orvendal {

// What the administrator's check knows of one setting. A new setting is one
// more row in SettingRows(): its key, how its effective value is shown, and
// what a value on a line deserves a warning for.
struct SettingRow {
  std::string_view key;
  // The effective value as the check prints it.
  std::string (*show)(const Settings& settings);
  // Warnings for one value as a line gives it (out of range, read otherwise
  // than it looks); none for an ordinary value.
  std::vector<std::string> (*check_value)(std::string_view value);
};

// Every setting the server reads, in the order the check prints them.
[[nodiscard]] std::span<const SettingRow> SettingRows();

// What effective settings deserve together, beyond each value alone.
struct SettingsAdvice {
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
};

// LOCKSTALEAGE against the idle limit: a session waiting for a silent
// client renews nothing, so another host must not count its lock as stale
// before the idle limit has ended it.
[[nodiscard]] SettingsAdvice AdviseOnSettings(const Settings& settings);

// How the server treats one line of the configuration file.
enum class LineUse {
  kApplied,  // sets the setting of `key`
  kComment,  // a comment line
  kBlank,    // nothing but blanks (and a byte-order mark)
  kIgnored,  // read and ignored: `reason` says why
  kNotRead,  // past the lines the server reads
};

struct ConfigLineVerdict {
  int line_number = 0;
  LineUse use = LineUse::kBlank;
  std::string key;    // upper-cased, for kApplied
  std::string value;  // for kApplied
  std::string reason;
};

// Walks a configuration file's content by the rules of ApplySettingsText
// and says, for every line, what the server does with it.
[[nodiscard]] std::vector<ConfigLineVerdict> ClassifySettingsText(std::string_view content);

}  // namespace orvendal
