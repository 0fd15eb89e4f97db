/*
 * Runs the login check against small user tables and compares three results of each call: the
 * verdict, the user name and the mail directory. CheckAuth takes the name and the directory as
 * in-out arguments, so the tests hand it fresh copies of the client's first answer and of the
 * template, then look at what it left in them. Clear passwords come from TestUsers, hashed ones
 * from HashedUsers, which builds a table text and parses it. The remaining tests cover the
 * placeholder in the mail directory, NUL bytes in credentials, how often crypt(3) runs, and the
 * making of hashes.
 */
#include "auth/credential_check.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "auth/base64.h"
#include "auth/md5.h"
#include "auth/password_hash.h"

namespace orvendal {
namespace {

using namespace std::string_literals;

// The fixed digest for mrose further down is bound to this exact text followed directly by that
// user's password. Changing a byte of either one breaks the APOP cases.
constexpr std::string_view kTimestamp = "<1896.697170952@dbc.mtview.ca.us>";
constexpr std::string_view kTemplate = "/var/mail/$USER/";

// carol is listed twice on purpose. PASS, LOGIN and APOP accept only the password of the later
// entry, while PLAIN accepts either one, and the cases below pin both behaviours.
UserTable TestUsers() {
  return UserTable{{
      {"mrose", "tanstaaf"},
      {"alice", "secret"},
      {"carol", "first"},
      {"carol", "second"},
  }};
}

// One call and its expected outcome. What first holds depends on the method: the bare name for
// PASS and APOP, the Base64 name for LOGIN, and the whole encoded credential for PLAIN, which
// leaves secret empty. For the others secret is the password, the hex digest or the Base64
// password.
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
  // Only the letters a to f change, so the digest keeps its value as a number and differs just in
  // its spelling. The check has to reject it all the same.
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The s suffix matters: it builds the string with its full length. Without it the literal would
  // be read as a C string and end at the first NUL, leaving only "alice" to encode.
  const std::string alice_plain = Base64Encode("alice\0alice\0secret"s);
  const std::string alice_plain_no_authzid = Base64Encode("\0alice\0secret"s);
  // The credential is 1 + 5 + 1 + 6 = 13 bytes, one more than a multiple of three, so its encoding
  // ends in two padding signs. The assertion makes sure that the cut on the next line removes
  // padding and no data.
  ASSERT_TRUE(alice_plain_no_authzid.ends_with("=="));
  const std::string unpadded = alice_plain_no_authzid.substr(0, alice_plain_no_authzid.size() - 2);
  const std::string alice_b64 = Base64Encode("alice");
  const std::string carol_b64 = Base64Encode("carol");

  // The failing rows differ in what they leave as the user name. LOGIN puts in the decoded name
  // once it is found in the table, even if the password is wrong, but keeps the raw answer for an
  // unknown one. PLAIN names the user only on success, so a failed credential stays there in its
  // encoded form.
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
    // The placeholder is filled in only on success; after a failure the template must still be
    // there unchanged for the next attempt.
    EXPECT_EQ(mail_dir, c.accepted ? "/var/mail/" + c.user_after + "/" : std::string(kTemplate)) << c.label;
  }
}

// The same digest fails under one timestamp and passes under another. The second call reuses both
// in-out variables, which works only because a failed APOP attempt leaves the name and the
// template as they were.
TEST(CheckAuth, ApopDigestCoversTheGreetingTimestamp) {
  const UserTable users = TestUsers();
  std::string current_user = "alice";
  std::string mail_dir(kTemplate);
  const std::string digest = Md5Hex("<42.46378.5@Orvendal>secret");
  EXPECT_FALSE(CheckAuth(users, "<43.46378.5@Orvendal>", LoginMethod::kApop, current_user, digest, mail_dir));
  EXPECT_TRUE(CheckAuth(users, "<42.46378.5@Orvendal>", LoginMethod::kApop, current_user, digest, mail_dir));
  EXPECT_EQ(mail_dir, "/var/mail/alice/");
}

// The placeholder matches in any letter case and at each place it occurs, but the inserted name is
// not scanned again: user "x$USERy" gives "/var/mail/x$USERy/" rather than a second expansion. A
// shortened "$USE" is ordinary text.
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

// A table with one hashed entry of each method beside a clear one; the
// table's entries point into text, so it stays where it was made.
class HashedUsers {
 public:
  // The text is completed before it is parsed, because appending to it later could move its buffer
  // and leave the table's entries pointing at freed memory.
  HashedUsers() {
    text = "alice secret\n";
    // Made once by crypt(3) elsewhere: the check must read such hashes as given.
    text += "dave {CRYPT}$y$j9T$F5Jx5fExrKuPp53xLKQ..1$rRF.D9G8EheNrIkcOH0ViLc7/EArSDCi/nFGFUZtoF9\n";
    text += "erin {CRYPT}$6$saltsalt$JfDkfKepJJ8OUWRByLbPk38gXHsXisVEzfbhJNOdQONUSHJpsMS04wE7S46k63uzhSh1G0j2QJ1gqfWqZChQE.\n";
    // Names are kept in the order of their lines in the text. The first line is alice, who is not
    // listed here, so the name at index i belongs to table entry i + 1.
    hashed_names = {"dave", "erin"};
    for (const std::string_view method : {"sha256", "bcrypt", "yescrypt"}) {
      // The prefix is dereferenced unchecked, so the loop may list only method names that
      // HashMethodPrefix knows.
      const std::optional<std::string> hash = MakeHash("tanstaaf", *HashMethodPrefix(method));
      // A fatal ASSERT cannot be used in a constructor, since it expands to a return with an
      // expression. The failure is recorded here and value_or below lets the construction go on.
      EXPECT_TRUE(hash.has_value()) << method;
      const std::string name = "user-" + std::string(method);
      text += name + " " + std::string(kCryptPrefix) + hash.value_or("") + "\n";
      hashed_names.push_back(name);
    }
    table = ParseUserTable(text).table;
  }
  // Deleting the copies also suppresses the implicit moves. Either could leave a table whose
  // entries still point into the text of another object.
  HashedUsers(const HashedUsers&) = delete;
  HashedUsers& operator=(const HashedUsers&) = delete;

  std::string text;
  UserTable table;
  std::vector<std::string> hashed_names;
};

TEST(CheckAuth, HashedPasswordsGoThroughCrypt) {
  const HashedUsers users;
  for (const std::string& name : users.hashed_names) {
    const std::string b64_name = Base64Encode(name);
    // The position of name in the vector selects its entry, so the loop variable has to be a
    // reference; a copy would have an unrelated address. For dave the difference is 0, which gives
    // entry 1, just after alice.
    const std::string stored(users.table.entries[&name - users.hashed_names.data() + 1].password);
    // Knowing the stored hash must not help: it fails as a password and also as the input of an
    // APOP digest. APOP fails even with the right password, as its digest can be recomputed only
    // from a clear one. The last row guards against crypt(3) reading its input as a C string,
    // where "tanstaaf", a NUL and "x" would pass for the right password.
    const CheckCase cases[] = {
        {"PASS right", LoginMethod::kPass, name, "tanstaaf", true, name},
        {"PASS wrong", LoginMethod::kPass, name, "tanstaa", false, name},
        {"PASS the stored text itself", LoginMethod::kPass, name, stored, false, name},
        {"APOP with the right password's digest", LoginMethod::kApop, name,
         Md5Hex(std::string(kTimestamp) + "tanstaaf"), false, name},
        {"APOP with the stored text's digest", LoginMethod::kApop, name, Md5Hex(std::string(kTimestamp) + stored),
         false, name},
        {"LOGIN right", LoginMethod::kLogin, b64_name, Base64Encode("tanstaaf"), true, name},
        {"LOGIN wrong", LoginMethod::kLogin, b64_name, Base64Encode("tanstaaF"), false, name},
        {"LOGIN not encoded", LoginMethod::kLogin, b64_name, "tanstaaf", false, name},
        {"LOGIN encoding without padding", LoginMethod::kLogin, b64_name, "dGFuc3RhYWY", false, name},
        {"PLAIN user, user, password", LoginMethod::kPlain, Base64Encode(name + '\0' + name + "\0tanstaaf"s), "",
         true, name},
        {"PLAIN empty authorization identity", LoginMethod::kPlain, Base64Encode('\0' + name + "\0tanstaaf"s), "",
         true, name},
        {"PLAIN other authorization identity", LoginMethod::kPlain,
         Base64Encode("alice\0"s + name + "\0tanstaaf"s), "", false, Base64Encode("alice\0"s + name + "\0tanstaaf"s)},
        {"PLAIN wrong password", LoginMethod::kPlain, Base64Encode('\0' + name + "\0wrong"s), "", false,
         Base64Encode('\0' + name + "\0wrong"s)},
        {"PLAIN password with a NUL after the right one", LoginMethod::kPlain,
         Base64Encode('\0' + name + "\0tanstaaf\0x"s), "", false, Base64Encode('\0' + name + "\0tanstaaf\0x"s)},
    };
    for (const CheckCase& c : cases) {
      std::string current_user = c.first;
      std::string mail_dir(kTemplate);
      EXPECT_EQ(CheckAuth(users.table, kTimestamp, c.method, current_user, c.secret, mail_dir), c.accepted)
          << name << ": " << c.label;
      EXPECT_EQ(current_user, c.user_after) << name << ": " << c.label;
      EXPECT_EQ(mail_dir, c.accepted ? "/var/mail/" + name + "/" : std::string(kTemplate)) << name << ": " << c.label;
    }
  }
  // Clear entries beside hashed ones keep working byte for byte.
  std::string current_user = "alice";
  std::string mail_dir(kTemplate);
  EXPECT_TRUE(CheckAuth(users.table, kTimestamp, LoginMethod::kPass, current_user, "secret", mail_dir));
  // The accepted call has already replaced the placeholder, so the template must be restored or
  // the next check would have nothing to expand.
  mail_dir = kTemplate;
  EXPECT_TRUE(CheckAuth(users.table, kTimestamp, LoginMethod::kApop, current_user,
                        Md5Hex(std::string(kTimestamp) + "secret"), mail_dir));
}

// NUL bytes in a table's names and passwords: two entries can then carry
// the same PLAIN credential (the later names the user), and a credential
// with more NULs than names are searched for still finds its entry.
TEST(CheckAuth, PlainCredentialsWithNulsInTheTable) {
  const std::string many_nuls = "a\0b\0c\0d\0e\0f\0g\0h\0i\0j\0k"s;
  // The first two entries join to the same bytes: "x NUL y" + NUL + "z" equals "x" + NUL + "y NUL
  // z". A leading identity can tell them apart, since it has to repeat the name: "x NUL y" in
  // front fits only the first entry, "x" only the second.
  const UserTable users{{{"x\0y"s, "z"}, {"x", "y\0z"s}, {"w", many_nuls}, {"v\0v"s, "u"}}};
  const struct {
    std::string decoded;
    bool accepted;
    std::string user;
  } cases[] = {
      {"\0x\0y\0z"s, true, "x"},             // both entries; the later one names the user
      {"x\0y\0x\0y\0z"s, true, "x\0y"s},     // only the first one's name twice
      {"x\0x\0y\0z"s, true, "x"},
      {'\0' + "w\0"s + many_nuls, true, "w"},  // more NULs than names searched for
      {"w\0w\0"s + many_nuls, true, "w"},
      {'\0' + "w\0"s + many_nuls + "x", false, ""},
      {"v\0v\0v\0v\0u"s, true, "v\0v"s},
      {"\0v\0v\0u"s, true, "v\0v"s},
      {"\0v\0u"s, false, ""},
  };
  for (const auto& c : cases) {
    std::string current_user = Base64Encode(c.decoded);
    std::string mail_dir(kTemplate);
    EXPECT_EQ(CheckAuth(users, kTimestamp, LoginMethod::kPlain, current_user, "", mail_dir), c.accepted)
        << Base64Encode(c.decoded);
    // Rejected rows carry an empty user as a filler, not as an expectation, so the name is
    // compared only after success.
    if (c.accepted) {
      EXPECT_EQ(current_user, c.user) << Base64Encode(c.decoded);
    }
  }
}

// An entry marked as hashed must never fall back to a clear comparison. Neither the text after the
// marker nor the whole stored text opens it, and an empty hash is not opened by an empty password.
TEST(CheckAuth, MalformedCryptEntryAcceptsNothing) {
  const UserTable users{{{"zed", "{CRYPT}notahash"}, {"yan", "{CRYPT}"}}};
  // The first element spells out std::pair so that the list's type can be deduced; the bare braces
  // after it could not supply one.
  for (const auto& [name, given] : {std::pair{"zed", "notahash"}, {"zed", "{CRYPT}notahash"}, {"yan", ""},
                                     {"yan", "{CRYPT}"}}) {
    std::string current_user = name;
    std::string mail_dir(kTemplate);
    EXPECT_FALSE(CheckAuth(users, kTimestamp, LoginMethod::kPass, current_user, given, mail_dir)) << given;
  }
}

// Timing must not tell unknown users or clear entries from hashed ones: in a
// table with hashes every attempt of PASS, LOGIN and PLAIN runs crypt(3)
// exactly once; a table without hashes never runs it.
TEST(CheckAuth, EveryAttemptOfAHashedTableRunsCryptOnce) {
  const HashedUsers hashed;
  const UserTable clear_only = TestUsers();
  struct Attempt {
    const char* label;
    LoginMethod method;
    std::string first;
    std::string secret;
  };
  // The rows take the paths where an early return would be tempting and would skip the crypt(3)
  // run: unknown name, clear entry, and an answer that is not Base64 and so yields no name or
  // password.
  const Attempt attempts[] = {
      {"PASS hashed, right", LoginMethod::kPass, "dave", "tanstaaf"},
      {"PASS hashed, wrong", LoginMethod::kPass, "dave", "x"},
      {"PASS clear, right", LoginMethod::kPass, "alice", "secret"},
      {"PASS clear, wrong", LoginMethod::kPass, "alice", "x"},
      {"PASS unknown", LoginMethod::kPass, "nobody", "x"},
      {"LOGIN hashed", LoginMethod::kLogin, Base64Encode("erin"), Base64Encode("x")},
      {"LOGIN hashed, not Base64", LoginMethod::kLogin, Base64Encode("erin"), "x"},
      {"LOGIN clear", LoginMethod::kLogin, Base64Encode("alice"), Base64Encode("secret")},
      {"LOGIN unknown", LoginMethod::kLogin, Base64Encode("nobody"), Base64Encode("x")},
      {"PLAIN hashed", LoginMethod::kPlain, Base64Encode("\0dave\0x"s), ""},
      {"PLAIN clear", LoginMethod::kPlain, Base64Encode("\0alice\0secret"s), ""},
      {"PLAIN unknown", LoginMethod::kPlain, Base64Encode("\0nobody\0x"s), ""},
      {"PLAIN not Base64", LoginMethod::kPlain, "!!", ""},
  };
  for (const Attempt& a : attempts) {
    // Both tables get the same attempts. dave and erin exist only in the hashed one, so for the
    // clear table their rows are further unknown users.
    for (const UserTable* table : {&hashed.table, &clear_only}) {
      std::string current_user = a.first;
      std::string mail_dir(kTemplate);
      // The counter is cumulative and other work may have raised it already, so only the
      // difference across this one call counts.
      const std::uint64_t before = CryptRunCount();
      (void)CheckAuth(*table, kTimestamp, a.method, current_user, a.secret, mail_dir);
      EXPECT_EQ(CryptRunCount() - before, table == &clear_only ? 0u : 1u) << a.label;
    }
  }
}

// Takes each method through making a hash and checking it. The password contains a space, and one
// more space at its end must already make it wrong.
TEST(MakeHash, EachMethodMakesAHashThatChecks) {
  const struct {
    std::string_view method;
    std::string_view starts_with;
  } cases[] = {{"yescrypt", "$y$"}, {"sha512", "$6$"}, {"sha256", "$5$"}, {"bcrypt", "$2b$"}};
  for (const auto& c : cases) {
    const std::optional<std::string> hash = MakeHash("pass word", *HashMethodPrefix(c.method));
    // Fatal on purpose, because the lines below dereference the optional.
    ASSERT_TRUE(hash.has_value()) << c.method;
    EXPECT_TRUE(hash->starts_with(c.starts_with)) << *hash;
    EXPECT_TRUE(HashMatches("pass word", *hash)) << *hash;
    EXPECT_FALSE(HashMatches("pass word ", *hash)) << *hash;
    // The same password and prefix give a different string each time, as the salt is part of the
    // hash.
    EXPECT_NE(MakeHash("pass word", *HashMethodPrefix(c.method)), hash) << "the salt must be fresh";
  }
  EXPECT_FALSE(HashMethodPrefix("md5").has_value());
  // crypt(3) reads its input up to the first NUL, so this password would be hashed as plain "a";
  // it is refused instead.
  EXPECT_FALSE(MakeHash("a\0b"s, "$y$").has_value());
  EXPECT_FALSE(MakeHash("pw", "$y$", 99).has_value()) << "cost outside the method's range";
}

}  // namespace
}  // namespace orvendal
