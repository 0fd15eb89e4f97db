#include "config/setting_overrides.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "support/sandbox.h"

namespace orvendal {
namespace {

struct OverrideCase {
  std::vector<const char*> arguments;
  std::vector<std::string> expected;
};

TEST(SettingOverrides, TakesOnlyTlsModeAndTlsRequiredInTheirExactForm) {
  const OverrideCase cases[] = {
      {{}, {}},
      {{"TLSMODE=implicit"}, {"TLSMODE=implicit"}},
      // Kept in their order among arguments that are ignored.
      {{"-d", "TLSREQUIRED=1", "pop3", "TLSMODE=stls", "TLSMODE=off"}, {"TLSREQUIRED=1", "TLSMODE=stls", "TLSMODE=off"}},
      // The value is read later as the file's values are: blanks, letter
      // case and an empty value are left to that.
      {{"TLSMODE= Implicit ", "TLSREQUIRED="}, {"TLSMODE= Implicit ", "TLSREQUIRED="}},
      // Not of the exact form.
      {{"tlsmode=stls", "TlsRequired=1", " TLSMODE=stls", "TLSMODE =stls", "TLSMODE", "TLSMODEX=stls",
        "TLSREQUIRED1", "--TLSMODE=stls"},
       {}},
      // Other settings stay the file's alone.
      {{"TLSCERT=/tmp/c.pem", "TLSKEY=/tmp/k.pem", "LOGFILE=/tmp/log", "MAILDIR=/tmp/$USER"}, {}},
      {{nullptr, "TLSMODE=stls"}, {"TLSMODE=stls"}},
  };
  for (const OverrideCase& test : cases) {
    EXPECT_EQ(SettingOverrides(test.arguments), test.expected)
        << (test.arguments.empty() || test.arguments[0] == nullptr ? "" : test.arguments[0]);
  }
}

struct LoadCase {
  std::string file;
  std::vector<std::string> overrides;
  TlsMode mode;
  bool required;
};

TEST(SettingOverrides, TakeThePlaceOfTheFilesSettingsAfterIt) {
  const LoadCase cases[] = {
      {"TLSMODE=stls\nTLSREQUIRED=0\n", {}, TlsMode::kStls, false},
      {"TLSMODE=stls\nTLSREQUIRED=0\n", {"TLSMODE=implicit"}, TlsMode::kImplicit, false},
      {"TLSMODE=implicit\nTLSREQUIRED=1\n", {"TLSMODE=stls", "TLSREQUIRED=0"}, TlsMode::kStls, false},
      {"", {"TLSMODE=stls", "TLSREQUIRED=1"}, TlsMode::kStls, true},
      // Read as a line of the file: trimmed, any letter case, an unknown
      // mode is off, an empty value changes nothing, the last one counts.
      {"", {"TLSMODE=  sTlS "}, TlsMode::kStls, false},
      {"TLSMODE=stls\n", {"TLSMODE=bogus"}, TlsMode::kOff, false},
      {"TLSMODE=stls\nTLSREQUIRED=1\n", {"TLSMODE=", "TLSREQUIRED="}, TlsMode::kStls, true},
      {"", {"TLSMODE=implicit", "TLSMODE=stls", "TLSREQUIRED=1", "TLSREQUIRED=yes"}, TlsMode::kStls, false},
  };
  testing::Sandbox sandbox;
  Settings defaults;
  defaults.log_file = sandbox.Path(testing::Sandbox::kLogFile).string();
  const std::string config = sandbox.Path("etc/orvendal.conf").string();
  for (const LoadCase& test : cases) {
    sandbox.WriteConfig("TLSCERT=/etc/c.pem\n" + test.file);
    const Settings settings = LoadSettings(config, defaults, test.overrides);
    EXPECT_EQ(settings.tls_mode, test.mode) << test.file << " + " << test.overrides.size() << " overrides";
    EXPECT_EQ(settings.tls_required, test.required) << test.file << " + " << test.overrides.size() << " overrides";
    EXPECT_EQ(settings.tls_certificate, "/etc/c.pem");
  }
  EXPECT_FALSE(sandbox.Exists(testing::Sandbox::kLogFile));

  // Without a readable file the overrides apply to the defaults.
  const std::string missing = sandbox.Path("etc/missing.conf").string();
  const std::vector<std::string> overrides{"TLSMODE=implicit"};
  Settings expected = defaults;
  expected.tls_mode = TlsMode::kImplicit;
  EXPECT_EQ(LoadSettings(missing, defaults, overrides), expected);
  EXPECT_EQ(sandbox.LogMessages(), std::vector<std::string>{"ERROR: Loading the " + missing +
                                                            " configuration file failed! Fallbacking to default values..."});
}

}  // namespace
}  // namespace orvendal
