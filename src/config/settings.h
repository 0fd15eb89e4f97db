#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvendal {

// The pause after each transaction command: a default that slows scripted
// abuse a little, and a ceiling so that no configuration can hang a session.
inline constexpr std::chrono::milliseconds kDefaultCommandPause{100};
inline constexpr std::chrono::milliseconds kMaxCommandPause{10'000};

// The process-wide settings, named after their configuration keys.
struct Settings {
  std::int8_t log_level = 1;             // LOGLEVEL
  std::int32_t fake_box_trap = 13;       // FAKEBOXTRAP
  std::string log_file = "/var/log/orvendal.log";  // LOGFILE
  std::string mail_dir = "/var/mail/$USER/";       // MAILDIR, always ends with "/"
  bool keep_mails = false;               // KEEPMAILS
  std::chrono::milliseconds command_pause = kDefaultCommandPause;  // COMMANDPAUSE, 0 to kMaxCommandPause
  std::string trusted_proxies{};         // TRUSTEDPROXIES, as written; empty: no PROXY header is read
  std::int32_t idle_timeout = 0;         // IDLETIMEOUT in seconds; 0 or less: no limit
  std::int32_t lock_stale_age = 900;     // LOCKSTALEAGE, seconds

  bool operator==(const Settings&) const = default;
};

// Only this many lines of the configuration file are read.
inline constexpr int kMaxConfigLines = 255;

// Drops a UTF-8 byte-order mark at the start of the text.
[[nodiscard]] std::string_view StripBom(std::string_view text);

// Applies one line of the configuration file (already split off by the line
// rule); comments, unknown keys and lines without key or value change nothing.
void ApplySettingLine(std::string_view line, Settings& settings);

// Applies the first kMaxConfigLines lines of a configuration file's content.
void ApplySettingsText(std::string_view content, Settings& settings);

// The defaults, then the configuration file at config_path; a file that
// cannot be read leaves the defaults and logs one line through them. Tests
// pass other defaults to keep that line in their own folder.
[[nodiscard]] Settings LoadSettings(std::string_view config_path, Settings defaults = {});

}  // namespace orvendal
