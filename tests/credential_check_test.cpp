#include "auth/credential_check.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "auth/base64.h"
#include "auth/md5.h"

namespace orvendal {
namespace {

using namespace std::string_literals;

constexpr std::string_view kTimestamp = "<1896.697170952@dbc.mtview.ca.us>";
constexpr std::string_view kTemplate = "/var/mail/$USER/";

UserTable TestUsers() {
  return UserTable{{
      {"mrose", "tanstaaf"},
      {"alice", "secret"},
      {"carol", "first"},
      {"carol", "second"},
  }};
}

struct CheckCase {
  const char* label;
  LoginMethod method;
  std::string first;
  std::string secret;
  bool accepted;
  std::string user_after;  // CurrentUser after the call
};

TEST(CheckAuth, ComparesEachMethodWithTheTable) {
  const std::string mrose_digest = "c4c9334bac560ecc979e58001b3e22fb";
  std::string upper_digest = mrose_digest;
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string alice_plain = Base64Encode("alice\0alice\0secret"s);
  const std::string alice_plain_no_authzid = Base64Encode("\0alice\0secret"s);
  ASSERT_TRUE(alice_plain_no_authzid.ends_with("=="));
  const std::string unpadded = alice_plain_no_authzid.substr(0, alice_plain_no_authzid.size() - 2);
  const std::string alice_b64 = Base64Encode("alice");
  const std::string carol_b64 = Base64Encode("carol");

  const CheckCase cases[] = {
      {"PASS right", LoginMethod::kPass, "alice", "secret", true, "alice"},
      {"PASS one byte more", LoginMethod::kPass, "alice", "secrets", false, "alice"},
      {"PASS one byte less", LoginMethod::kPass, "alice", "secre", false, "alice"},
      {"PASS name in other case", LoginMethod::kPass, "Alice", "secret", false, "Alice"},
      {"PASS unknown name", LoginMethod::kPass, "nobody", "secret", false, "nobody"},
      {"PASS later duplicate wins", LoginMethod::kPass, "carol", "second", true, "carol"},
      {"PASS earlier duplicate fails", LoginMethod::kPass, "carol", "first", false, "carol"},
      {"APOP right digest", LoginMethod::kApop, "mrose", mrose_digest, true, "mrose"},
      {"APOP upper-case digest", LoginMethod::kApop, "mrose", upper_digest, false, "mrose"},
      {"APOP wrong user", LoginMethod::kApop, "alice", mrose_digest, false, "alice"},
      {"APOP later duplicate wins", LoginMethod::kApop, "carol", Md5Hex(std::string(kTimestamp) + "second"), true,
       "carol"},
      {"APOP earlier duplicate fails", LoginMethod::kApop, "carol", Md5Hex(std::string(kTimestamp) + "first"),
       false, "carol"},
      {"LOGIN right", LoginMethod::kLogin, alice_b64, Base64Encode("secret"), true, "alice"},
      {"LOGIN wrong password names the user", LoginMethod::kLogin, alice_b64, Base64Encode("wrong"), false,
       "alice"},
      {"LOGIN password not encoded", LoginMethod::kLogin, alice_b64, "secret", false, "alice"},
      {"LOGIN unknown name keeps the answer", LoginMethod::kLogin, Base64Encode("nobody"), Base64Encode("secret"),
       false, Base64Encode("nobody")},
      {"LOGIN plain name is no Base64", LoginMethod::kLogin, "alice", Base64Encode("secret"), false, "alice"},
      {"LOGIN empty answers", LoginMethod::kLogin, "", "", false, ""},
      {"LOGIN later duplicate wins", LoginMethod::kLogin, carol_b64, Base64Encode("second"), true, "carol"},
      {"LOGIN earlier duplicate fails", LoginMethod::kLogin, carol_b64, Base64Encode("first"), false, "carol"},
      {"PLAIN user, user, password", LoginMethod::kPlain, alice_plain, "", true, "alice"},
      {"PLAIN empty authorization identity", LoginMethod::kPlain, alice_plain_no_authzid, "", true, "alice"},
      {"PLAIN without padding", LoginMethod::kPlain, unpadded, "", false, unpadded},
      {"PLAIN other authorization identity", LoginMethod::kPlain, Base64Encode("bob\0alice\0secret"s), "", false,
       Base64Encode("bob\0alice\0secret"s)},
      {"PLAIN wrong password", LoginMethod::kPlain, Base64Encode("alice\0alice\0wrong"s), "", false,
       Base64Encode("alice\0alice\0wrong"s)},
      {"PLAIN earlier duplicate", LoginMethod::kPlain, Base64Encode("carol\0carol\0first"s), "", true, "carol"},
      {"PLAIN later duplicate", LoginMethod::kPlain, Base64Encode("\0carol\0second"s), "", true, "carol"},
      {"PLAIN not encoded", LoginMethod::kPlain, "alice\0alice\0secret"s, "", false, "alice\0alice\0secret"s},
  };
  const UserTable users = TestUsers();
  for (const CheckCase& c : cases) {
    std::string current_user = c.first;
    std::string mail_dir(kTemplate);
    EXPECT_EQ(CheckAuth(users, kTimestamp, c.method, current_user, c.secret, mail_dir), c.accepted) << c.label;
    EXPECT_EQ(current_user, c.user_after) << c.label;
    EXPECT_EQ(mail_dir, c.accepted ? "/var/mail/" + c.user_after + "/" : std::string(kTemplate)) << c.label;
  }
}

TEST(CheckAuth, ApopDigestCoversTheGreetingTimestamp) {
  const UserTable users = TestUsers();
  std::string current_user = "alice";
  std::string mail_dir(kTemplate);
  const std::string digest = Md5Hex("<42.46378.5@Orvendal>secret");
  EXPECT_FALSE(CheckAuth(users, "<43.46378.5@Orvendal>", LoginMethod::kApop, current_user, digest, mail_dir));
  EXPECT_TRUE(CheckAuth(users, "<42.46378.5@Orvendal>", LoginMethod::kApop, current_user, digest, mail_dir));
  EXPECT_EQ(mail_dir, "/var/mail/alice/");
}

TEST(ExpandMailDir, ReplacesThePlaceholderInOnePass) {
  const struct {
    std::string_view mail_dir_template;
    std::string_view user;
    std::string_view expanded;
  } cases[] = {
      {"/var/mail/$USER/", "alice", "/var/mail/alice/"},
      {"/var/mail/$user/", "alice", "/var/mail/alice/"},
      {"/var/mail/$UsEr/", "alice", "/var/mail/alice/"},
      {"/home/$USER/Maildir/$USER/", "bob", "/home/bob/Maildir/bob/"},
      {"/var/mail/$USER/", "x$USERy", "/var/mail/x$USERy/"},
      {"/var/mail/$USER$USER/", "$user", "/var/mail/$user$user/"},
      {"/var/mail/shared/", "alice", "/var/mail/shared/"},
      {"/var/mail/$USE/", "alice", "/var/mail/$USE/"},
      {"$USER", "a", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpandMailDir(c.mail_dir_template, c.user), c.expanded) << c.mail_dir_template << " / " << c.user;
  }
}

}  // namespace
}  // namespace orvendal
