/*
 * Holds the settings report to the parser the server itself runs. Each line is judged by
 * ClassifySettingsText and also run through ApplySettingLine or ApplySettingsText, and the two
 * outcomes must match. Changes are detected through the text that SettingRows() shows, so the
 * line-by-line test can be relied on only while the test that compares the defaults with the
 * poisoned settings holds. The remaining tests count the warnings for single values and the advice
 * on two settings taken together.
 */
#include "admin/settings_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

namespace orvendal {
namespace {

using namespace std::string_literals;

// Settings unlike the defaults in every member, so that a line that sets a
// member changes it from one start or the other. A new setting is poisoned
// here too, and then needs its row.
Settings Poisoned() {
  Settings settings;
  // These are assigned directly, not through the parser. The values themselves don't matter as
  // long as each is shown differently from its default, which is why both flags are true.
  settings.log_level = 7;
  settings.fake_box_trap = 99;
  settings.log_file = "/poison";
  settings.mail_dir = "/poison/";
  settings.keep_mails = true;
  settings.command_pause = std::chrono::milliseconds(4321);
  settings.trusted_proxies = "192.0.2.99";
  settings.idle_timeout = 9999;
  settings.lock_stale_age = 12345;
  settings.tls_mode = TlsMode::kStls;
  settings.tls_certificate = "/poison.crt";
  settings.tls_key = "/poison.key";
  settings.tls_required = true;
  settings.tls_ticket_keys = "/poison.keys";
  return settings;
}

// The keys whose shown value differs between two settings.
std::set<std::string> ChangedKeys(const Settings& before, const Settings& after) {
  // Differences are looked for row by row, in the shown text and not in the members, so a member
  // reaches the result only through a row that shows it. The set makes the order of the rows
  // irrelevant to comparisons.
  std::set<std::string> keys;
  for (const SettingRow& row : SettingRows()) {
    if (row.show(before) != row.show(after)) keys.insert(std::string(row.key));
  }
  return keys;
}

// The verdict for a line agrees with what the server's parser does with it:
// an applied line changes its own setting and no other, any other line
// changes nothing.
TEST(ClassifySettingsText, AgreesWithTheServersParserLineByLine) {
  const struct {
    // A std::string and not a C string, because one case has a NUL inside the line and would
    // otherwise end there.
    std::string line;
    LineUse use;
    // The key in the spelling of the report, whatever letter case the line used; empty for a line
    // that is not applied.
    std::string_view key;
  } cases[] = {
      {"LOGLEVEL=3", LineUse::kApplied, "LOGLEVEL"},
      {"loglevel=3", LineUse::kApplied, "LOGLEVEL"},
      {"LOGLEVEL=abc", LineUse::kApplied, "LOGLEVEL"},
      {"LOGLEVEL=255", LineUse::kApplied, "LOGLEVEL"},
      {"  FakeBoxTrap =  5  ", LineUse::kApplied, "FAKEBOXTRAP"},
      {"LogFile=/Var/Log/X", LineUse::kApplied, "LOGFILE"},
      {"LOGFILE=/tmp/a=b", LineUse::kApplied, "LOGFILE"},
      {"MAILDIR", LineUse::kApplied, "MAILDIR"},
      {"MAILDIR=/srv/$USER", LineUse::kApplied, "MAILDIR"},
      {"KEEPMAILS", LineUse::kApplied, "KEEPMAILS"},
      {"KEEPMAILS=1", LineUse::kApplied, "KEEPMAILS"},
      {"KEEPMAILS=yes", LineUse::kApplied, "KEEPMAILS"},
      {"\xEF\xBB\xBFLOGLEVEL=2", LineUse::kApplied, "LOGLEVEL"},
      {"#LOGLEVEL=5", LineUse::kComment, ""},
      {"   #LOGLEVEL=5", LineUse::kComment, ""},
      {"\xEF\xBB\xBF# comment", LineUse::kComment, ""},
      {"\t#LOGLEVEL=5", LineUse::kIgnored, ""},
      {"LOGLEVEL\t=5", LineUse::kIgnored, ""},
      {"LOGFILE=", LineUse::kIgnored, ""},
      {"=x", LineUse::kIgnored, ""},
      {"=", LineUse::kIgnored, ""},
      {"LOGLEVL=3", LineUse::kIgnored, ""},
      {"LOG LEVEL=3", LineUse::kIgnored, ""},
      {"", LineUse::kBlank, ""},
      {"    ", LineUse::kBlank, ""},
      {"\xEF\xBB\xBF", LineUse::kBlank, ""},
      {"x\0y=1"s, LineUse::kIgnored, ""},
      {"TrustedProxies = 10.0.0.5, 10.0.0.6", LineUse::kApplied, "TRUSTEDPROXIES"},
      {"IDLETIMEOUT=900", LineUse::kApplied, "IDLETIMEOUT"},
      {"commandpause=0", LineUse::kApplied, "COMMANDPAUSE"},
      {"LockStaleAge=60", LineUse::kApplied, "LOCKSTALEAGE"},
      {"TlsMode=off", LineUse::kApplied, "TLSMODE"},
      {"TLSMODE=implicit", LineUse::kApplied, "TLSMODE"},
      {"TLSCERT=/etc/ssl/pop.pem", LineUse::kApplied, "TLSCERT"},
      {"tlskey = /etc/ssl/private/pop.key", LineUse::kApplied, "TLSKEY"},
      {"TlsTicketKey=/etc/ssl/private/tickets", LineUse::kApplied, "TLSTICKETKEY"},
      {"TLSREQUIRED=0", LineUse::kApplied, "TLSREQUIRED"},
  };
  for (const auto& c : cases) {
    const std::vector<ConfigLineVerdict> verdicts = ClassifySettingsText(c.line);
    // Even an empty text counts as one line and gets one verdict. The assertion ends the test on a
    // mismatch, before verdicts[0] could be read from an empty vector.
    ASSERT_EQ(verdicts.size(), 1u) << c.line;
    EXPECT_EQ(verdicts[0].use, c.use) << c.line;
    EXPECT_EQ(verdicts[0].key, c.key) << c.line;
    // Only an ignored line carries a reason; applied lines, comments and blank lines leave it
    // empty.
    EXPECT_EQ(verdicts[0].reason.empty(), c.use != LineUse::kIgnored) << c.line;

    std::set<std::string> changed;
    // One start is not enough: KEEPMAILS=yes sets the flag to false, which the defaults already
    // have, so only the poisoned start shows the change. As the two starts differ in every row, a
    // line that sets a value differs from at least one of them, and the union catches it.
    for (const Settings& start : {Settings{}, Poisoned()}) {
      Settings after = start;
      ApplySettingLine(c.line, after);
      for (const std::string& key : ChangedKeys(start, after)) changed.insert(key);
    }
    // The whole set is compared, so an applied line that also touched a second setting fails just
    // as one that changed nothing.
    const std::set<std::string> expected =
        c.use == LineUse::kApplied ? std::set<std::string>{std::string(c.key)} : std::set<std::string>{};
    EXPECT_EQ(changed, expected) << c.line;
  }
}

// Replaying only the applied lines, in order, gives the settings the
// server's parser gives for the whole file: lines past the limit included.
TEST(ClassifySettingsText, AppliedLinesReplayToTheServersSettings) {
  std::string long_file;
  for (int line = 1; line <= 300; ++line) {
    if (line == 255) {
      long_file += "LOGLEVEL=3\n";
    } else if (line == 256) {
      long_file += "FAKEBOXTRAP=4\n";
    } else {
      long_file += line % 2 ? "# filler\n" : "\n";
    }
  }
  // The mark before FAKEBOXTRAP is a string literal of its own because F and A are hex digits and
  // would be taken into the \xBF escape. The lone CR in the file after it does not split the line.
  const std::string files[] = {
      "",
      "\n",
      "LOGLEVEL=2\r\nMAILDIR = /srv/$USER \r\nLOGLEVEL=0\r\n",
      "KEEPMAILS=1\nKEEPMAILS=yes\nlogfile=x.log\nunknown=1\n=2\nLOGFILE=\n",
      "\xEF\xBB\xBFLOGLEVEL=3\n\xEF\xBB\xBF" "FAKEBOXTRAP=2",
      "LOGLEVEL=3\rFAKEBOXTRAP=2\n",
      long_file,
  };
  for (const std::string& content : files) {
    Settings parsed;
    ApplySettingsText(content, parsed);
    Settings replayed;
    int not_read = 0;
    for (const ConfigLineVerdict& verdict : ClassifySettingsText(content)) {
      // The verdict's key and value are joined into a line again and must parse to the same
      // result. Order matters where a key repeats: LOGLEVEL=2 followed by LOGLEVEL=0 has to end at
      // 0.
      if (verdict.use == LineUse::kApplied) ApplySettingLine(verdict.key + "=" + verdict.value, replayed);
      if (verdict.use == LineUse::kNotRead) ++not_read;
    }
    EXPECT_EQ(parsed, replayed) << content.substr(0, 60);
    EXPECT_EQ(not_read, content == long_file ? 1 : 0);
  }
  // The final LF starts no 301st line, and the lines past the limit still get a verdict each.
  EXPECT_EQ(ClassifySettingsText(long_file).size(), 300u);
}

// Every setting the parser knows has a row that shows it: the poisoned
// settings differ from the defaults in every row, and in nothing else.
TEST(SettingRows, ShowEverySetting) {
  std::set<std::string> all_keys;
  for (const SettingRow& row : SettingRows()) all_keys.insert(std::string(row.key));
  // ChangedKeys can return only keys of rows, so equality means that no row shows the same text
  // for both settings.
  EXPECT_EQ(ChangedKeys(Settings{}, Poisoned()), all_keys);
  // The pointer is used after the loop, so the rows must outlive the call to SettingRows() that
  // gave them.
  const SettingRow* idle_row = nullptr;
  for (const SettingRow& row : SettingRows()) {
    if (row.key == "IDLETIMEOUT") idle_row = &row;
  }
  ASSERT_NE(idle_row, nullptr);
  Settings idle;
  // A limit below 600 is shown with the value that counts, while 0 is shown bare, since it means
  // no idle limit.
  idle.idle_timeout = 30;
  EXPECT_EQ(idle_row->show(idle), "30 (counts as 600)");
  idle.idle_timeout = 0;
  EXPECT_EQ(idle_row->show(idle), "0");
}

TEST(SettingRows, WarnOnValuesThatReadOtherwiseThanTheyLook) {
  const struct {
    std::string_view key;
    std::string_view value;
    // Counts add up when a value is wrong in two ways: LOGLEVEL=0 warns once, and abc, which also
    // reads as 0, warns twice. Several pairs sit on either side of a limit, such as 10000 and
    // 10001 for COMMANDPAUSE or 600 and 599 for IDLETIMEOUT.
    std::size_t warnings;
  } cases[] = {
      {"LOGLEVEL", "2", 0},      {"LOGLEVEL", "255", 2},  {"LOGLEVEL", "abc", 2}, {"LOGLEVEL", "2.5", 1},
      {"LOGLEVEL", "0", 1},      {"LOGLEVEL", "300", 1},  {"FAKEBOXTRAP", "13", 0}, {"FAKEBOXTRAP", "0", 1},
      {"FAKEBOXTRAP", "1e3", 1}, {"LOGFILE", "/var/log/o.log", 0}, {"LOGFILE", "log/o.log", 1},
      {"MAILDIR", "/var/mail/$user/", 0}, {"MAILDIR", "/var/mail/shared/", 1}, {"MAILDIR", "mail/", 2},
      {"KEEPMAILS", "1", 0},     {"KEEPMAILS", "0", 0},   {"KEEPMAILS", "yes", 1},
      {"TRUSTEDPROXIES", "192.0.2.10, 10.0.0.0/8 2001:db8::/32", 0}, {"TRUSTEDPROXIES", "lb.example 10.0.0.0/33", 2},
      {"IDLETIMEOUT", "600", 0}, {"IDLETIMEOUT", "0", 0}, {"IDLETIMEOUT", "-5", 0}, {"IDLETIMEOUT", "599", 1},
      {"IDLETIMEOUT", "1", 1}, {"IDLETIMEOUT", "10m", 2},
      {"COMMANDPAUSE", "0", 0}, {"COMMANDPAUSE", "100", 0}, {"COMMANDPAUSE", "10000", 0}, {"COMMANDPAUSE", "10001", 1}, {"COMMANDPAUSE", "+7", 0},
      {"COMMANDPAUSE", "-1", 1}, {"COMMANDPAUSE", "2.5", 1}, {"COMMANDPAUSE", "1e9", 1},
      {"LOCKSTALEAGE", "900", 0}, {"LOCKSTALEAGE", "1", 0}, {"LOCKSTALEAGE", "0", 1}, {"LOCKSTALEAGE", "-3", 1},
      {"LOCKSTALEAGE", "15m", 1}, {"LOCKSTALEAGE", "0.4", 2},
      {"TLSMODE", "implicit", 0}, {"TLSMODE", "STLS", 0}, {"TLSMODE", "off", 0}, {"TLSMODE", "starttls", 1},
      {"TLSCERT", "/etc/ssl/pop.pem", 0}, {"TLSKEY", "pop.key", 1}, {"TLSTICKETKEY", "run/tickets", 1},
      {"TLSREQUIRED", "1", 0}, {"TLSREQUIRED", "0", 0}, {"TLSREQUIRED", "yes", 1},
  };
  for (const auto& c : cases) {
    const SettingRow* row = nullptr;
    for (const SettingRow& candidate : SettingRows()) {
      if (candidate.key == c.key) row = &candidate;
    }
    ASSERT_NE(row, nullptr) << c.key;
    // The check gets the value as written, not a parsed setting, since "2.5" and "2" could not be
    // told apart after parsing.
    const std::vector<std::string> warnings = row->check_value(c.value);
    EXPECT_EQ(warnings.size(), c.warnings) << c.key << "=" << c.value << (warnings.empty() ? "" : ": " + warnings[0]);
  }
}

// The stale age must outlast the idle limit as the server counts it; with no
// idle limit at all there is nothing to outlast, only a note.
TEST(AdviseOnSettings, LockStaleAgeAgainstTheIdleLimit) {
  // Equal is not long enough: 600 against 600 warns, 601 does not. An idle timeout of 30 counts as
  // 600, so it needs 601 as well. Zero and negative timeouts mean no limit and give a note instead
  // of a warning.
  const struct {
    std::int32_t idle_timeout;
    std::int32_t lock_stale_age;
    std::size_t warnings;
    std::size_t notes;
  } cases[] = {
      {600, 900, 0, 0}, {600, 601, 0, 0}, {600, 600, 1, 0}, {1000, 900, 1, 0},
      {30, 600, 1, 0},  {30, 601, 0, 0},  {0, 900, 0, 1},   {-5, 900, 0, 1},
  };
  for (const auto& c : cases) {
    // Everything else stays at its default, and the defaults must bring no advice of their own or
    // the counts would be off.
    Settings settings;
    settings.idle_timeout = c.idle_timeout;
    settings.lock_stale_age = c.lock_stale_age;
    const SettingsAdvice advice = AdviseOnSettings(settings);
    EXPECT_EQ(advice.warnings.size(), c.warnings) << c.idle_timeout << " " << c.lock_stale_age;
    EXPECT_EQ(advice.notes.size(), c.notes) << c.idle_timeout << " " << c.lock_stale_age;
  }
  Settings settings;
  settings.idle_timeout = 30;
  settings.lock_stale_age = 600;
  // Pins the wording once. The second 600 is the limit as counted, not the 30 that was set.
  EXPECT_EQ(AdviseOnSettings(settings).warnings, std::vector<std::string>{
      "LOCKSTALEAGE 600 is not longer than the idle limit 600 s: where other hosts share the mail store, a session "
      "waiting for its client can lose its lock to a login there"});
}

}  // namespace
}  // namespace orvendal
