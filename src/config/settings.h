#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvendal {

// The pause after each transaction command: a default that slows scripted
// abuse a little, and a ceiling so that no configuration can hang a session.
inline constexpr std::chrono::milliseconds kDefaultCommandPause{100};
inline constexpr std::chrono::milliseconds kMaxCommandPause{10'000};

// Where TLS comes in: not at all, with the handshake before the greeting
// (a port of its own), or at the client's STLS on a plain port.
enum class TlsMode : std::uint8_t { kOff, kImplicit, kStls };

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
  TlsMode tls_mode = TlsMode::kOff;      // TLSMODE: off, implicit or stls; any other value is off
  std::string tls_certificate{};         // TLSCERT: the PEM certificate chain, the server's first
  std::string tls_key{};                 // TLSKEY: the PEM private key
  bool tls_required = false;             // TLSREQUIRED: 1 refuses every login before STLS
  std::string tls_ticket_keys{};         // TLSTICKETKEY: the session ticket key file; empty: no tickets

  bool operator==(const Settings&) const = default;
};

// The TLSMODE word for a mode: "off", "implicit" or "stls".
[[nodiscard]] std::string_view TlsModeName(TlsMode mode);

// Only this many lines of the configuration file are read.
inline constexpr int kMaxConfigLines = 255;

// Drops a UTF-8 byte-order mark at the start of the text.
[[nodiscard]] std::string_view StripBom(std::string_view text);

// One configuration line split by the file's rules: a comment, or the key
// (trimmed, letter case kept) and the value (trimmed). A line without "="
// is both key and value; either may be empty, and then the line is ignored.
struct SettingLine {
  bool comment = false;
  std::string_view key;
  std::string_view value;
};
[[nodiscard]] SettingLine SplitSettingLine(std::string_view line);

// Applies one line of the configuration file (already split off by the line
// rule); comments, unknown keys and lines without key or value change nothing.
void ApplySettingLine(std::string_view line, Settings& settings);

// Applies the first kMaxConfigLines lines of a configuration file's content.
void ApplySettingsText(std::string_view content, Settings& settings);

// The defaults, then the configuration file at config_path, then the
// override lines (as from SettingOverrides), each read like a line of the
// file. A file that cannot be read leaves the defaults and logs one line
// through them; the overrides apply all the same. Tests pass other defaults
// to keep that line in their own folder.
[[nodiscard]] Settings LoadSettings(std::string_view config_path, Settings defaults = {},
                                    std::span<const std::string> override_lines = {});

}  // namespace orvendal
