// The settings parser over any configuration file content: no undefined
// behaviour, MAILDIR always ends with "/", the command pause stays within its
// bounds, and the settings it yields, written back as a file, read back as
// exactly the same settings.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text_conversions.h"
#include "config/settings.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  orvendal::Settings settings;
  orvendal::ApplySettingsText(content, settings);
  FUZZ_CHECK(!settings.mail_dir.empty() && settings.mail_dir.back() == '/');
  FUZZ_CHECK(!settings.log_file.empty());
  FUZZ_CHECK(settings.command_pause.count() >= 0 && settings.command_pause <= orvendal::kMaxCommandPause);

  // CR LF line ends, so that a value ending in CR keeps it on the way back.
  const std::string written =
      "LOGLEVEL=" + orvendal::IntToText(settings.log_level) + "\r\nFAKEBOXTRAP=" +
      orvendal::IntToText(settings.fake_box_trap) + "\r\nLOGFILE=" + settings.log_file + "\r\nMAILDIR=" +
      settings.mail_dir + "\r\nKEEPMAILS=" + (settings.keep_mails ? "1" : "0") + "\r\nCOMMANDPAUSE=" +
      orvendal::IntToText(settings.command_pause.count()) + "\r\nIDLETIMEOUT=" +
      orvendal::IntToText(settings.idle_timeout) + "\r\n" +
      (settings.trusted_proxies.empty() ? "" : "TRUSTEDPROXIES=" + settings.trusted_proxies + "\r\n");
  // Start from other values than the parser's result, so that every line
  // has to take effect. A setting this target does not know yet keeps its
  // value, so that adding one does not break the check.
  orvendal::Settings reread = settings;
  reread.log_level = static_cast<std::int8_t>(settings.log_level ^ 1);
  reread.fake_box_trap = settings.fake_box_trap ^ 1;
  reread.log_file = settings.log_file + "x";
  reread.mail_dir = settings.mail_dir + "x/";
  reread.keep_mails = !settings.keep_mails;
  reread.command_pause = settings.command_pause + std::chrono::milliseconds(1);
  reread.idle_timeout = settings.idle_timeout ^ 1;
  if (!settings.trusted_proxies.empty()) reread.trusted_proxies = settings.trusted_proxies + "x";
  orvendal::ApplySettingsText(written, reread);
  FUZZ_CHECK(reread == settings);
  return 0;
}
