#include "config/settings.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace orvendal {

void PrintTo(const Settings& s, std::ostream* out) {
  *out << "{LOGLEVEL " << static_cast<int>(s.log_level) << ", FAKEBOXTRAP " << s.fake_box_trap << ", LOGFILE \""
       << testing::Visible(s.log_file) << "\", MAILDIR \"" << testing::Visible(s.mail_dir) << "\", KEEPMAILS "
       << s.keep_mails << ", COMMANDPAUSE " << s.command_pause.count() << ", TRUSTEDPROXIES \"" << testing::Visible(s.trusted_proxies)
       << "\", IDLETIMEOUT " << s.idle_timeout << ", LOCKSTALEAGE " << s.lock_stale_age << ", TLSMODE " << TlsModeName(s.tls_mode) << ", TLSCERT \""
       << testing::Visible(s.tls_certificate) << "\", TLSKEY \"" << testing::Visible(s.tls_key) << "\", TLSREQUIRED "
       << s.tls_required << ", TLSTICKETKEY \"" << testing::Visible(s.tls_ticket_keys) << "\"}";
}

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

struct SettingsCase {
  std::string content;
  Settings expected;
};

Settings FromText(std::string_view content) {
  Settings settings;
  ApplySettingsText(content, settings);
  return settings;
}

TEST(Settings, DefaultsAreThoseOfAFreshServer) {
  const Settings defaults;
  EXPECT_EQ(defaults.log_level, 1);
  EXPECT_EQ(defaults.fake_box_trap, 13);
  EXPECT_EQ(defaults.log_file, "/var/log/orvendal.log");
  EXPECT_EQ(defaults.mail_dir, "/var/mail/$USER/");
  EXPECT_FALSE(defaults.keep_mails);
  EXPECT_EQ(defaults.command_pause, std::chrono::milliseconds(100));
  EXPECT_EQ(defaults.trusted_proxies, "");
  EXPECT_EQ(defaults.idle_timeout, 0);
  EXPECT_EQ(defaults.lock_stale_age, 900);
  EXPECT_EQ(FromText(""), defaults) << "an empty file is one empty line";
}

TEST(Settings, ReadsKeysAndValuesByTheLineRules) {
  const SettingsCase cases[] = {
      // Keys are case-insensitive, values keep their case.
      {"loglevel=3", {.log_level = 3}},
      {"LogFile=/Var/Log/X", {.log_file = "/Var/Log/X"}},
      {"mAiLdIr=/Srv/$USER/", {.mail_dir = "/Srv/$USER/"}},
      // Only blanks are trimmed, on both sides of both parts.
      {"  MAILDIR = /srv/mail/$USER  ", {.mail_dir = "/srv/mail/$USER/"}},
      {"LOGLEVEL\t=5", {}},
      {"\tLOGLEVEL=5", {}},
      {"LOGFILE=\t/x", {.log_file = "\t/x"}},
      {"LOGFILE=/x\t", {.log_file = "/x\t"}},
      {"LOGFILE=/x\0\0"s, {.log_file = "/x"}},
      // The first "=" splits; more belong to the value; no "=" makes the
      // whole line both key and value.
      {"LOGFILE=/tmp/a=b", {.log_file = "/tmp/a=b"}},
      {"MAILDIR", {.mail_dir = "MAILDIR/"}},
      {"  LOGFILE  ", {.log_file = "LOGFILE"}},
      {"KEEPMAILS=1\nKEEPMAILS", {}},
      // A part left empty changes nothing.
      {"LOGFILE=", {}},
      {"LOGFILE=   ", {}},
      {"=x", {}},
      {"   =x", {}},
      {"=", {}},
      {"NOSUCHKEY=1", {}},
      // No comment after a value.
      {"LOGFILE=/a # b", {.log_file = "/a # b"}},
      {"LOGLEVEL=4 # four", {.log_level = 4}},
      // MAILDIR always ends with "/".
      {"MAILDIR=/srv/", {.mail_dir = "/srv/"}},
      {"MAILDIR=/", {.mail_dir = "/"}},
      {"MAILDIR=x", {.mail_dir = "x/"}},
      // KEEPMAILS only for exactly "1".
      {"KEEPMAILS=1", {.keep_mails = true}},
      {"KEEPMAILS =  1 ", {.keep_mails = true}},
      {"KEEPMAILS=yes", {}},
      {"KEEPMAILS=01", {}},
      {"KEEPMAILS=1.0", {}},
      {"KEEPMAILS=1\t", {}},
      {"KEEPMAILS=1\nKEEPMAILS=0", {}},
      // FAKEBOXTRAP is a rounded 32-bit number.
      {"FAKEBOXTRAP=3", {.fake_box_trap = 3}},
      {"FAKEBOXTRAP=-5", {.fake_box_trap = -5}},
      {"FAKEBOXTRAP=2.5", {.fake_box_trap = 2}},
      {"FAKEBOXTRAP=&H10", {.fake_box_trap = 16}},
      {"FAKEBOXTRAP=abc", {.fake_box_trap = 0}},
      {"FAKEBOXTRAP=99999999999", {.fake_box_trap = -2147483647 - 1}},
      // COMMANDPAUSE is rounded milliseconds, held between 0 and the ceiling.
      {"COMMANDPAUSE=0", {.command_pause = 0ms}},
      {"commandpause = 25", {.command_pause = 25ms}},
      {"COMMANDPAUSE=2.5", {.command_pause = 2ms}},
      {"COMMANDPAUSE=10000", {.command_pause = kMaxCommandPause}},
      {"COMMANDPAUSE=10001", {.command_pause = kMaxCommandPause}},
      {"COMMANDPAUSE=99999999999", {.command_pause = kMaxCommandPause}},
      {"COMMANDPAUSE=-99999999999", {.command_pause = 0ms}},
      {"COMMANDPAUSE=-5", {.command_pause = 0ms}},
      {"COMMANDPAUSE=abc", {.command_pause = 0ms}},
      {"COMMANDPAUSE=", {}},
      // TRUSTEDPROXIES is kept as written; the session reads its entries.
      {"TrustedProxies =  10.0.0.0/8, ::1  ", {.trusted_proxies = "10.0.0.0/8, ::1"}},
      {"TRUSTEDPROXIES=", {}},
      // IDLETIMEOUT is a rounded 32-bit number of seconds; the session
      // raises a short one to its minimum.
      {"IDLETIMEOUT=600", {.idle_timeout = 600}},
      {"IDLETIMEOUT=30", {.idle_timeout = 30}},
      {"IDLETIMEOUT=599.5", {.idle_timeout = 600}},
      {"IDLETIMEOUT=off", {.idle_timeout = 0}},
      // LOCKSTALEAGE is a rounded number of seconds; below one it leaves
      // the value before.
      {"LOCKSTALEAGE=1200", {.lock_stale_age = 1200}},
      {"lockstaleage = 2.5", {.lock_stale_age = 2}},
      {"LOCKSTALEAGE=1", {.lock_stale_age = 1}},
      {"LOCKSTALEAGE=0", {}},
      {"LOCKSTALEAGE=-60", {}},
      {"LOCKSTALEAGE=abc", {}},
      {"LOCKSTALEAGE=60\nLOCKSTALEAGE=0", {.lock_stale_age = 60}},
      {"LOCKSTALEAGE=99999999999", {}},
      // TLSMODE is one of three words in any letter case; any other is off.
      {"TLSMODE=implicit", {.tls_mode = TlsMode::kImplicit}},
      {"tlsmode = STLS", {.tls_mode = TlsMode::kStls}},
      {"TLSMODE=stls\nTLSMODE=off", {}},
      {"TLSMODE=starttls", {}},
      {"TLSCERT= /etc/ssl/pop.pem ", {.tls_certificate = "/etc/ssl/pop.pem"}},
      {"TLSKEY=/etc/ssl/private/pop.key", {.tls_key = "/etc/ssl/private/pop.key"}},
      {"tlsticketkey = /etc/ssl/private/tickets ", {.tls_ticket_keys = "/etc/ssl/private/tickets"}},
      {"TLSREQUIRED=1", {.tls_required = true}},
      {"TLSREQUIRED=yes", {}},
  };
  for (const SettingsCase& c : cases) {
    EXPECT_EQ(FromText(c.content), c.expected) << "file: " << testing::Visible(c.content);
  }
}

TEST(Settings, LogLevelKeepsTheLowEightBitsAsASignedNumber) {
  const struct {
    std::string value;
    int level;
  } cases[] = {
      {"0", 0},     {"2", 2},      {"2.5", 2},   {"3.5", 4},       {"abc", 0},   {"255", -1},
      {"256", 0},   {"257", 1},    {"200", -56}, {"127", 127},     {"128", -128}, {"-1", -1},
      {"-129", 127}, {"&HFF", -1}, {"1d1", 10},  {"1e10", 0},      {"nan", 0},   {"  7", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(FromText("LOGLEVEL=" + c.value).log_level), c.level) << "value: " << c.value;
  }
}

TEST(Settings, CommentsAndByteOrderMarks) {
  const std::string bom = "\xEF\xBB\xBF";
  const SettingsCase cases[] = {
      {"#LOGLEVEL=5", {}},
      {"   #LOGLEVEL=5", {}},
      {"\t#LOGLEVEL=5", {}},  // no comment, and its key names nothing
      {"LOGLEVEL=5#", {.log_level = 5}},
      // The mark goes on every line, but only at the very start.
      {bom + "LOGLEVEL=4", {.log_level = 4}},
      {"LOGFILE=a\n" + bom + "LOGLEVEL=4\n", {.log_level = 4, .log_file = "a"}},
      {"  " + bom + "LOGLEVEL=4", {}},
      {bom + "#LOGLEVEL=4", {}},
      {bom + bom + "LOGLEVEL=4", {}},
      {bom, {}},
      // Lines split as everywhere: CR LF like LF, a CR elsewhere stays.
      {"LOGLEVEL=4\r\nLOGFILE=x\r\n", {.log_level = 4, .log_file = "x"}},
      {"LOGFILE=x\ry\r\n", {.log_file = "x\ry"}},
      {"LOGFILE=last\r", {.log_file = "last"}},
      // The last assignment wins.
      {"LOGLEVEL=2\nFAKEBOXTRAP=4\nLOGLEVEL=0\n", {.log_level = 0, .fake_box_trap = 4}},
  };
  for (const SettingsCase& c : cases) {
    EXPECT_EQ(FromText(c.content), c.expected) << "file: " << testing::Visible(c.content);
  }
}

TEST(Settings, ReadsOnlyTheFirst255Lines) {
  // Every kind of line counts: comments, empty lines, ignored lines.
  std::string content;
  for (int line = 1; line <= 300; ++line) {
    if (line == 255) content += "LOGLEVEL=4\n";
    else if (line == 256) content += "LOGLEVEL=5\n";
    else if (line == 254) content += "FAKEBOXTRAP=7\n";
    else if (line % 3 == 0) content += "# comment\n";
    else if (line % 3 == 1) content += "\n";
    else content += "UNKNOWN=1\n";
  }
  const Settings settings = FromText(content);
  EXPECT_EQ(settings.log_level, 4);
  EXPECT_EQ(settings.fake_box_trap, 7);

  // A line is a line even when the last one has no LF.
  std::string short_file(254, '\n');
  EXPECT_EQ(FromText(short_file + "LOGLEVEL=6").log_level, 6);
}

TEST(Settings, ApplySettingLineTakesOneLineAsGiven) {
  Settings settings;
  ApplySettingLine("\xEF\xBB\xBF  KeepMails = 1 ", settings);
  EXPECT_TRUE(settings.keep_mails);
  ApplySettingLine("# KEEPMAILS=0", settings);
  EXPECT_TRUE(settings.keep_mails);
  ApplySettingLine("MAILDIR=  /a b/c  ", settings);
  EXPECT_EQ(settings.mail_dir, "/a b/c/");
}

TEST(LoadSettings, AppliesTheFileOrLogsItsAbsenceWithTheGivenPath) {
  testing::Sandbox sandbox;
  Settings defaults;
  defaults.log_file = sandbox.Path(testing::Sandbox::kLogFile).string();

  sandbox.WriteConfig("LOGLEVEL=2\r\nFAKEBOXTRAP=3\r\nKEEPMAILS=1\r\nMAILDIR=/m/$USER\r\n");
  const std::string config = sandbox.Path("etc/orvendal.conf").string();
  Settings expected = defaults;
  expected.log_level = 2;
  expected.fake_box_trap = 3;
  expected.keep_mails = true;
  expected.mail_dir = "/m/$USER/";
  EXPECT_EQ(LoadSettings(config, defaults), expected);
  EXPECT_EQ(LoadSettings(config), FromText("LOGLEVEL=2\nFAKEBOXTRAP=3\nKEEPMAILS=1\nMAILDIR=/m/$USER"));
  EXPECT_FALSE(sandbox.Exists(testing::Sandbox::kLogFile));

  const std::string missing = sandbox.Path("etc/missing.conf").string();
  EXPECT_EQ(LoadSettings(missing, defaults), defaults);
  const std::string folder = sandbox.Path("etc").string();
  EXPECT_EQ(LoadSettings(folder, defaults), defaults);
  EXPECT_EQ(sandbox.LogMessages(),
            (std::vector<std::string>{
                "ERROR: Loading the " + missing + " configuration file failed! Fallbacking to default values...",
                "ERROR: Loading the " + folder + " configuration file failed! Fallbacking to default values...",
            }));
}

}  // namespace
}  // namespace orvendal
