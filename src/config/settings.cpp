/*
 * Builds a Settings from three sources applied in turn to the same object: the defaults, the lines
 * of a file, then the override lines. Each line is split into key and value, the key is matched
 * without regard to letter case, and the value is converted and stored. Since a stored value
 * replaces the one before, a later line wins over an earlier one with the same key, and an
 * override wins over the file.
 */
#include "config/settings.h"

#include <algorithm>
#include <utility>

#include "common/file_reading.h"
#include "common/line_reading.h"
#include "common/text_conversions.h"
#include "config/event_log.h"

namespace orvendal {

std::string_view StripBom(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // substr stops at the end of the text, so one shorter than the mark compares unequal and stays
  // whole.
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  return text;
}

SettingLine SplitSettingLine(std::string_view line) {
  // The mark is dropped on every line, not just the first, before the key is read.
  line = StripBom(line);
  SettingLine split;
  if (TrimText(line).substr(0, 1) == "#") {
    split.comment = true;
    return split;
  }
  const std::size_t equals = line.find('=');
  // Only the first "=" divides the line: "LOGFILE = a=b" gives the key "LOGFILE" and the value
  // "a=b".
  split.key = TrimText(equals == std::string_view::npos ? line : line.substr(0, equals));
  split.value = TrimText(equals == std::string_view::npos ? line : line.substr(equals + 1));
  return split;
}

std::string_view TlsModeName(TlsMode mode) {
  switch (mode) {
    case TlsMode::kImplicit:
      return "implicit";
    case TlsMode::kStls:
      return "stls";
    case TlsMode::kOff:
      break;
  }
  // kOff shares this return with a value outside the enumeration.
  return "off";
}

void ApplySettingLine(std::string_view line, Settings& settings) {
  const auto [comment, key, value] = SplitSettingLine(line);
  if (comment || key.empty() || value.empty()) return;

  const std::string name = UpperText(key);
  if (name == "LOGLEVEL") {
    // Only the low 8 bits count, read as two's complement: 255 is -1.
    settings.log_level = static_cast<std::int8_t>(static_cast<std::uint8_t>(
        static_cast<std::uint32_t>(RoundToInt(TextToNumber(value))) & 0xFFu));
  } else if (name == "FAKEBOXTRAP") {
    settings.fake_box_trap = RoundToInt(TextToNumber(value));
  } else if (name == "LOGFILE") {
    settings.log_file = std::string(value);
  } else if (name == "MAILDIR") {
    settings.mail_dir = std::string(value);
    // value is not empty here, so back() has a character to read; "/srv/mail" becomes
    // "/srv/mail/".
    if (settings.mail_dir.back() != '/') settings.mail_dir += '/';
  } else if (name == "KEEPMAILS") {
    settings.keep_mails = value == "1";
  } else if (name == "COMMANDPAUSE") {
    // Milliseconds, rounded; a value outside 0 to the ceiling is taken as
    // the nearer end before rounding, so a huge number cannot wrap around.
    const double number = TextToNumber(value);
    const double ceiling = static_cast<double>(kMaxCommandPause.count());
    // The negated test also turns NaN into 0, which "number <= 0" would let through; 25000 becomes
    // 10000 and -5 becomes 0.
    const double bounded = !(number > 0) ? 0 : std::min(number, ceiling);
    settings.command_pause = std::chrono::milliseconds(RoundToInt(bounded));
  } else if (name == "TRUSTEDPROXIES") {
    settings.trusted_proxies = std::string(value);
  } else if (name == "IDLETIMEOUT") {
    settings.idle_timeout = RoundToInt(TextToNumber(value));
  } else if (name == "LOCKSTALEAGE") {
    // Below one second every other host's lock would count as stale at
    // once: such a value leaves the one before.
    const std::int32_t seconds = RoundToInt(TextToNumber(value));
    if (seconds >= 1) settings.lock_stale_age = seconds;
  } else if (name == "TLSMODE") {
    const std::string mode = UpperText(value);
    settings.tls_mode = mode == "IMPLICIT" ? TlsMode::kImplicit : mode == "STLS" ? TlsMode::kStls : TlsMode::kOff;
  } else if (name == "TLSCERT") {
    settings.tls_certificate = std::string(value);
  } else if (name == "TLSKEY") {
    settings.tls_key = std::string(value);
  } else if (name == "TLSTICKETKEY") {
    settings.tls_ticket_keys = std::string(value);
  } else if (name == "TLSREQUIRED") {
    settings.tls_required = value == "1";
  }
}

void ApplySettingsText(std::string_view content, Settings& settings) {
  TextLines lines(content);
  // At least one line is read, so an empty file is one empty line.
  int line_count = 0;
  do {
    ++line_count;
    ApplySettingLine(lines.ReadLine(), settings);
  } while (!lines.AtEndOfFile() && line_count < kMaxConfigLines);
}

Settings LoadSettings(std::string_view config_path, Settings defaults, std::span<const std::string> override_lines) {
  Settings settings = std::move(defaults);
  const std::optional<FileBytes> content = FileBytes::Read(config_path);
  if (content) {
    ApplySettingsText(content->View(), settings);
  } else {
    WriteLog(settings, "ERROR: Loading the " + std::string(config_path) +
                           " configuration file failed! Fallbacking to default values...");
  }
  for (const std::string& line : override_lines) ApplySettingLine(line, settings);
  return settings;
}

}  // namespace orvendal
