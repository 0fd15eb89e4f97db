/*
 * Checks login attempts against the user table and the crypt(3) hashes a table may hold. CheckAuth
 * gets current_user and mail_dir as in-out arguments: current_user starts as what the client sent,
 * be it a name, a Base64 name or a whole PLAIN credential, and mail_dir as the template. So the
 * loops make new copies for each attempt and can look at the verdict, the name left behind and the
 * folder. CryptRunCount is a running count, so tests compare its value before and after a call.
 * Entries of a parsed table point into the parsed text, which must outlive the table.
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

// The timestamp, user mrose and password tanstaaf are the APOP example of RFC 1939, so the digest
// expected for them is a published value and not one made with Md5Hex here.
constexpr std::string_view kTimestamp = "<1896.697170952@dbc.mtview.ca.us>";
constexpr std::string_view kTemplate = "/var/mail/$USER/";

// The entries are made from string literals, which live for the whole program, so the table can be
// returned by value. carol stands twice on purpose, to show which of two entries counts.
UserTable TestUsers() {
  return UserTable{{
      {"mrose", "tanstaaf"},
      {"alice", "secret"},
      {"carol", "first"},
      {"carol", "second"},
  }};
}

// On entry current_user holds first: the name for PASS and APOP, the Base64 name for LOGIN, the
// whole Base64 credential for PLAIN. secret is the password, the APOP digest or the Base64
// password, and stays empty for PLAIN.
struct CheckCase {
  const char* label;
  LoginMethod method;
  std::string first;
  std::string secret;
  bool accepted;
  std::string user_after;  // CurrentUser after the call
};

// Of two entries with one name, PASS, APOP and LOGIN look only at the later, while PLAIN takes the
// password of either. The methods also differ in the name they leave: PASS and APOP keep it as
// given, LOGIN puts the decoded name there as soon as the table knows it, even if the password is
// wrong, and PLAIN does so only when it accepts. A changed name is therefore no sign of a
// successful login.
TEST(CheckAuth, ComparesEachMethodWithTheTable) {
  const std::string mrose_digest = "c4c9334bac560ecc979e58001b3e22fb";
  std::string upper_digest = mrose_digest;
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string alice_plain = Base64Encode("alice\0alice\0secret"s);
  const std::string alice_plain_no_authzid = Base64Encode("\0alice\0secret"s);
  // The credential has 13 bytes, one more than a multiple of three, so its encoding ends in two
  // padding bytes. The check guards the next line, which would otherwise cut off data.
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
    // The folder is expanded only on acceptance; a refused attempt must leave the template as it
    // was.
    EXPECT_EQ(mail_dir, c.accepted ? "/var/mail/" + c.user_after + "/" : std::string(kTemplate)) << c.label;
  }
}

TEST(CheckAuth, ApopDigestCoversTheGreetingTimestamp) {
  const UserTable users = TestUsers();
  std::string current_user = "alice";
  std::string mail_dir(kTemplate);
  const std::string digest = Md5Hex("<42.46378.5@Orvendal>secret");
  // The digest is MD5 over the timestamp, angle brackets included, followed by the password, so
  // one made for the 42 greeting fails with the 43 one. The refused call leaves both strings
  // unchanged, which lets the next call use them again.
  EXPECT_FALSE(CheckAuth(users, "<43.46378.5@Orvendal>", LoginMethod::kApop, current_user, digest, mail_dir));
  EXPECT_TRUE(CheckAuth(users, "<42.46378.5@Orvendal>", LoginMethod::kApop, current_user, digest, mail_dir));
  EXPECT_EQ(mail_dir, "/var/mail/alice/");
}

// Text put in for the placeholder is not searched again: user x$USERy gives /var/mail/x$USERy/,
// where a repeated search would go on replacing its own output. The placeholder matches in any
// letter case, and $USE/ is not one.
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
  HashedUsers() {
    text = "alice secret\n";
    // Made once by crypt(3) elsewhere: the check must read such hashes as given.
    text += "dave {CRYPT}$y$j9T$F5Jx5fExrKuPp53xLKQ..1$rRF.D9G8EheNrIkcOH0ViLc7/EArSDCi/nFGFUZtoF9\n";
    text += "erin {CRYPT}$6$saltsalt$JfDkfKepJJ8OUWRByLbPk38gXHsXisVEzfbhJNOdQONUSHJpsMS04wE7S46k63uzhSh1G0j2QJ1gqfWqZChQE.\n";
    // The names follow the order of the entries, which come after alice's, so the name at index i
    // belongs to entry i + 1. Tests below rely on this, so a new line belongs at the end of text.
    hashed_names = {"dave", "erin"};
    for (const std::string_view method : {"sha256", "bcrypt", "yescrypt"}) {
      const std::optional<std::string> hash = MakeHash("tanstaaf", *HashMethodPrefix(method));
      // An ASSERT macro returns from its function, which a constructor does not allow, so a
      // failure is only noted and value_or lets the table be built all the same.
      EXPECT_TRUE(hash.has_value()) << method;
      const std::string name = "user-" + std::string(method);
      text += name + " " + std::string(kCryptPrefix) + hash.value_or("") + "\n";
      hashed_names.push_back(name);
    }
    // Parsed only once text is complete, since appending could move its buffer and leave the
    // entries pointing at freed memory.
    table = ParseUserTable(text).table;
  }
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
    // name refers to an element of the vector, so the pointer difference is its index; a loop over
    // copies would break this. dave has index 0 and so entry 1, as entry 0 is alice's.
    const std::string stored(users.table.entries[&name - users.hashed_names.data() + 1].password);
    // APOP needs the clear password to build its digest, so a hashed entry refuses it with either
    // digest. The stored text must not serve as a password, or reading the table would be enough
    // to log in. tanstaaf has 8 bytes, so its Base64 form needs one padding byte and is refused
    // without it. crypt(3) reads up to the first NUL, so the password tanstaaf, NUL, x would pass
    // as tanstaaf if NULs were not ruled out.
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
  // The accepted call before has replaced the placeholder, so the template is put back;
  // current_user is still alice.
  mail_dir = kTemplate;
  EXPECT_TRUE(CheckAuth(users.table, kTimestamp, LoginMethod::kApop, current_user,
                        Md5Hex(std::string(kTimestamp) + "secret"), mail_dir));
}

// NUL bytes in a table's names and passwords: two entries can then carry
// the same PLAIN credential (the later names the user), and a credential
// with more NULs than names are searched for still finds its entry.
TEST(CheckAuth, PlainCredentialsWithNulsInTheTable) {
  const std::string many_nuls = "a\0b\0c\0d\0e\0f\0g\0h\0i\0j\0k"s;
  // The first credential below, NUL x NUL y NUL z, can be split in two ways: name x NUL y with
  // password z is the first entry, name x with password y NUL z the second. Splitting at fixed
  // NULs would miss one of them, so a match has to go by the names and passwords of the table.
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
    // A refused PLAIN attempt leaves the encoded credential in current_user, so the empty user of
    // those rows is not compared.
    if (c.accepted) {
      EXPECT_EQ(current_user, c.user) << Base64Encode(c.decoded);
    }
  }
}

TEST(CheckAuth, MalformedCryptEntryAcceptsNothing) {
  // zed's entry has the prefix but no hash behind it, yan's has nothing at all. Neither may fall
  // back to a clear comparison, or the text after the prefix, the whole entry or an empty password
  // would log in.
  const UserTable users{{{"zed", "{CRYPT}notahash"}, {"yan", "{CRYPT}"}}};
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
  // APOP is left out, as it runs no crypt(3). The LOGIN and PLAIN rows are encoded as the client
  // sends them, apart from two that are meant to fail decoding; even these must cost one run.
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
    // In the clear table dave and erin are merely unknown names, and no row may run a hash there.
    for (const UserTable* table : {&hashed.table, &clear_only}) {
      std::string current_user = a.first;
      std::string mail_dir(kTemplate);
      const std::uint64_t before = CryptRunCount();
      (void)CheckAuth(*table, kTimestamp, a.method, current_user, a.secret, mail_dir);
      EXPECT_EQ(CryptRunCount() - before, table == &clear_only ? 0u : 1u) << a.label;
    }
  }
}

// AUTH PLAIN checks only the last hashed entry of the user field's name, so
// that several hashed entries of one name still cost one crypt(3) run; clear
// entries of the name are compared as before.
TEST(CheckAuth, PlainRunsCryptOnceWhateverTheEntriesOfTheName) {
  const HashedUsers hashed;
  // HashedUsers puts alice at entry 0, dave at 1 and erin at 2. StoredHash gives the text after
  // the {CRYPT} prefix, which is put back when the new table is written.
  const std::string dave_hash(*StoredHash(hashed.table.entries[1].password));
  const std::string erin_hash(*StoredHash(hashed.table.entries[2].password));
  // Both of dave's hashes take "tanstaaf"; erin's only in its later entry.
  const std::string text = "dave {CRYPT}" + dave_hash + "\nerin {CRYPT}" + dave_hash + "\ndave {CRYPT}" +
                           dave_hash + "\nerin {CRYPT}" + erin_hash + "\nerin clear\ndave {CRYPT}" + erin_hash + "\n";
  const UserTable table = ParseUserTable(text).table;
  const struct {
    std::string decoded;
    bool accepted;
  } cases[] = {
      {"\0dave\0tanstaaf"s, true},      // the last of dave's three hashed entries
      {"dave\0dave\0tanstaaf"s, true},
      {"\0dave\0x"s, false},
      {"\0erin\0tanstaaf"s, true},      // the later hash, not the earlier one's password
      {"\0erin\0clear"s, true},         // the clear entry between them
      {"\0erin\0x"s, false},
      {"\0nobody\0x"s, false},
  };
  for (const auto& c : cases) {
    std::string current_user = Base64Encode(c.decoded);
    std::string mail_dir(kTemplate);
    const std::uint64_t before = CryptRunCount();
    EXPECT_EQ(CheckAuth(table, kTimestamp, LoginMethod::kPlain, current_user, "", mail_dir), c.accepted)
        << Base64Encode(c.decoded);
    // One run is due for an unknown name too, and also for the password clear, which a clear entry
    // accepts: the hash check is not skipped when a cheaper comparison succeeds.
    EXPECT_EQ(CryptRunCount() - before, 1u) << Base64Encode(c.decoded);
  }
}

// The dummy is the costliest hash by its parameters, across methods, never
// one the server refuses to run; the first of equal ones.
TEST(DummyHash, IsTheCostliestHashTheServerRuns) {
  // The choice goes by the parameters, so the variants change only these and keep salt and digest,
  // and a mere x will do as a digest.
  const std::string yescrypt = "$y$j9T$F5Jx5fExrKuPp53xLKQ..1$rRF.D9G8EheNrIkcOH0ViLc7/EArSDCi/nFGFUZtoF9";
  const std::string yescrypt_t1 = "$y$j9T/.$F5Jx5fExrKuPp53xLKQ..1$rRF.D9G8EheNrIkcOH0ViLc7/EArSDCi/nFGFUZtoF9";
  const std::string yescrypt_jc5 = "$y$jC5$F5Jx5fExrKuPp53xLKQ..1$rRF.D9G8EheNrIkcOH0ViLc7/EArSDCi/nFGFUZtoF9";
  const std::string yescrypt_huge = "$y$jK5$F5Jx5fExrKuPp53xLKQ..1$rRF.D9G8EheNrIkcOH0ViLc7/EArSDCi/nFGFUZtoF9";
  const std::string sha512 = "$6$saltsalt$JfDkfKepJJ8OUWRByLbPk38gXHsXisVEzfbhJNOdQONUSHJpsMS04wE7S46k63uzhSh1G0j2QJ1gqfWqZChQE.";
  const std::string sha512_many = "$6$rounds=999999999$saltsalt$x";
  const std::string sha256_50k = "$5$rounds=50000$saltsalt$x";
  const std::string bcrypt10 = "$2b$10$abcdefghijklmnopqrstuuF5DsG3VB5b0l7EV1XTVf0lqg5gvhZHi";
  const std::string bcrypt15 = "$2b$15$abcdefghijklmnopqrstuuF5DsG3VB5b0l7EV1XTVf0lqg5gvhZHi";
  const std::string bcrypt16 = "$2b$16$abcdefghijklmnopqrstuuF5DsG3VB5b0l7EV1XTVf0lqg5gvhZHi";
  const std::string bcrypt05 = "$2b$05$abcdefghijklmnopqrstuuF5DsG3VB5b0l7EV1XTVf0lqg5gvhZHi";
  const std::string md5 = "$1$saltsalt$abcdefghijklmnopqrstuv";
  // sha512 has the default 5000 rounds and sha256_50k has 50000, so index 1 wins although its
  // method sounds weaker. bcrypt15 may be chosen, while bcrypt16, at twice the work, lies beyond
  // the limit and leaves the place to yescrypt_jc5.
  const struct {
    std::vector<std::string> hashes;
    std::size_t dummy;  // index into hashes
  } cases[] = {
      {{yescrypt, sha512, bcrypt10}, 2},       // bcrypt-10 costs about three times the default yescrypt
      {{bcrypt05, yescrypt}, 1},
      {{sha512, sha256_50k}, 1},               // rounds count, not the method's name
      {{yescrypt, yescrypt_jc5, yescrypt_t1}, 1},
      {{yescrypt, yescrypt_t1}, 1},
      {{md5, sha512}, 1},
      {{sha512_many, sha512}, 1},              // beyond what the server runs
      {{yescrypt_huge, bcrypt05}, 1},
      {{bcrypt15, yescrypt_jc5}, 0},           // costly, yet run
      {{bcrypt16, yescrypt_jc5}, 1},
      {{sha512, "$6$rounds=5000$saltsalt$x", "$6$rounds=10$saltsalt$x"}, 0},  // the default and the minimum are 5000 and 1000
  };
  for (const auto& c : cases) {
    std::string text;
    for (std::size_t i = 0; i < c.hashes.size(); ++i) text += "user" + std::to_string(i) + " {CRYPT}" + c.hashes[i] + "\n";
    text += "clear secret\n";
    const UserTable table = ParseUserTable(text).table;
    EXPECT_EQ(DummyHash(table), std::optional<std::string_view>(c.hashes[c.dummy])) << c.hashes[c.dummy];
  }
  // Without a hash, or with only one that the server refuses to run, there is no dummy.
  EXPECT_EQ(DummyHash(TestUsers()), std::nullopt);
  const std::string refused_text = "slow {CRYPT}" + sha512_many + "\nclear secret\n";
  const UserTable refused_only = ParseUserTable(refused_text).table;
  EXPECT_EQ(DummyHash(refused_only), std::nullopt);
}

// What the estimate reads from a hash: defaults and the library's clamping,
// and nothing (0) for parameters the library refuses at once.
TEST(EstimatedHashMicros, ReadsTheCostParameters) {
  // Pairs that must cost the same, so the test fixes no number of microseconds. rounds=10 is
  // raised to the minimum of 1000, and a count too long for an integer is cut to 999999999 instead
  // of wrapping round.
  const struct {
    std::string_view a;
    std::string_view b;
  } same[] = {
      {"$6$saltsalt$x", "$6$rounds=5000$saltsalt$x"},
      {"$5$rounds=10$saltsalt$x", "$5$rounds=1000$saltsalt$x"},
      {"$5$rounds=99999999999999999999999$s$x", "$5$rounds=999999999$s$x"},
      {"$2a$10$abcdefghijklmnopqrstuu", "$2y$10$abcdefghijklmnopqrstuu"},
      {"$gy$j9T$salt$x", "$y$j9T$salt$x"},
      {"$y$j9T$salt$x", "$y$j9T..$salt$x"},  // "have" 1 announces p = 2, which shares N
  };
  for (const auto& c : same) EXPECT_EQ(EstimatedHashMicros(c.a), EstimatedHashMicros(c.b)) << c.a << " " << c.b;
  // Bcrypt wants two digits from 04 to 31, so 99 and the lone 3 are refused; rounds= needs digits
  // and nothing else before the next dollar sign. The remaining ones end too early or have a
  // character outside the encoding, such as the exclamation mark.
  for (const std::string_view refused : {"$2b$99$abcdefghijklmnopqrstuu", "$2b$3$abcdefghijklmnopqrstuu",
                                         "$6$rounds=$saltsalt$x", "$6$rounds=5x$saltsalt$x", "$y$j9", "$y$j9T!$s$x",
                                         "$y$j9T.$s$x", "$7$C6..$s"}) {
    EXPECT_EQ(EstimatedHashMicros(refused), 0u) << refused;
  }
  // Ordering within a method follows each parameter.
  EXPECT_LT(EstimatedHashMicros("$2b$10$x"), EstimatedHashMicros("$2b$11$x"));
  // Each pair differs in one parameter, so an estimate that ignored it would give equal values and
  // fail.
  EXPECT_LT(EstimatedHashMicros("$6$rounds=6000$s$x"), EstimatedHashMicros("$6$rounds=7000$s$x"));
  EXPECT_LT(EstimatedHashMicros("$y$j9T$s$x"), EstimatedHashMicros("$y$jAT$s$x"));  // N
  EXPECT_LT(EstimatedHashMicros("$y$j9T$s$x"), EstimatedHashMicros("$y$j9U$s$x"));  // r
  EXPECT_LT(EstimatedHashMicros("$y$j9T$s$x"), EstimatedHashMicros("$y$j9T/0$s$x"));  // t
  EXPECT_LT(EstimatedHashMicros("$7$C6..../....$s"), EstimatedHashMicros("$7$C6....0....$s"));  // p
  // The library's defaults are worth no warning; the examples of runaway
  // costs are beyond what the server runs, and the largest parameters
  // saturate instead of wrapping round.
  for (const std::string_view everyday : {"$y$j9T$s$x", "$6$s$x", "$5$s$x", "$2b$10$x", "$2b$12$x"}) {
    EXPECT_LE(EstimatedHashMicros(everyday), kCostlyHashMicros) << everyday;
  }
  // One step of bcrypt cost doubles the work. Cost 12 is still within kCostlyHashMicros and 13 is
  // above it, while 15 is served and 16 is not, so 13 to 15 count as costly and yet run.
  EXPECT_GT(EstimatedHashMicros("$2b$13$x"), kCostlyHashMicros);
  EXPECT_TRUE(HashServed("$2b$15$x"));
  for (const std::string_view runaway : {"$2b$16$x", "$y$jK5$s$x", "$5$rounds=999999999$s$x", "$2b$31$x",
                                         "$y$jT5$s$x", "$y$j9zzzzzz$s$x", "$7$zzzzzzzzzzz$s"}) {
    EXPECT_FALSE(HashServed(runaway)) << runaway;
    EXPECT_GT(EstimatedHashMicros(runaway), kMaxServedHashMicros) << runaway;
  }
  // The two ask for different parameters and come out equal because both stop at the same ceiling.
  EXPECT_EQ(EstimatedHashMicros("$7$zzzzzzzzzzz$s"), EstimatedHashMicros("$7$zzzzzz/....$s"));
}

// A hash whose parameters ask for more than the server runs accepts no
// password and is not run: the dummy is, or nothing in a table without
// another hash; CheckAuth names the entry.
TEST(CheckAuth, AHashTooCostlyToRunIsRefusedAndNamed) {
  // N = 2^32: the library would refuse it at once, so the test stays quick
  // even where the hash is run.
  const std::string refused = "$y$jT5$F5Jx5fExrKuPp53xLKQ..1$rRF.D9G8EheNrIkcOH0ViLc7/EArSDCi/nFGFUZtoF9";
  const std::string dave = "$y$j9T$F5Jx5fExrKuPp53xLKQ..1$rRF.D9G8EheNrIkcOH0ViLc7/EArSDCi/nFGFUZtoF9";
  const std::string with_dummy = "slow {CRYPT}" + refused + "\nalice secret\ndave {CRYPT}" + dave + "\n";
  const std::string without_dummy = "slow {CRYPT}" + refused + "\nalice secret\n";
  struct Attempt {
    const char* label;
    LoginMethod method;
    std::string first;
    std::string secret;
    // The name CheckAuth is expected to report. APOP reports none, as it has no use for the hash,
    // and alice's attempt is not touched by slow's entry.
    std::optional<std::string_view> refused;
  };
  const Attempt attempts[] = {
      {"PASS", LoginMethod::kPass, "slow", "tanstaaf", "slow"},
      {"LOGIN", LoginMethod::kLogin, Base64Encode("slow"), Base64Encode("tanstaaf"), "slow"},
      {"PLAIN", LoginMethod::kPlain, Base64Encode("\0slow\0tanstaaf"s), "", "slow"},
      {"APOP", LoginMethod::kApop, "slow", Md5Hex(std::string(kTimestamp) + "tanstaaf"), std::nullopt},
      {"PASS of another user", LoginMethod::kPass, "alice", "secret", std::nullopt},
  };
  for (const std::string* text : {&with_dummy, &without_dummy}) {
    const UserTable table = ParseUserTable(*text).table;
    for (const Attempt& a : attempts) {
      std::string current_user = a.first;
      std::string mail_dir(kTemplate);
      std::optional<std::string_view> refused_user;
      const std::uint64_t before = CryptRunCount();
      // Only alice's PASS is accepted. The APOP row has no refused name either, so the method has
      // to be part of the condition.
      EXPECT_EQ(CheckAuth(table, kTimestamp, a.method, current_user, a.secret, mail_dir, &refused_user),
                a.refused == std::nullopt && a.method == LoginMethod::kPass)
          << a.label;
      // Even alice's clear PASS costs one run when the table has a dummy, so the time taken does
      // not set slow apart from other names.
      const bool runs = text == &with_dummy && a.method != LoginMethod::kApop;
      EXPECT_EQ(CryptRunCount() - before, runs ? 1u : 0u) << a.label;
      EXPECT_EQ(refused_user, a.refused) << a.label;
    }
  }
}

TEST(MakeHash, EachMethodMakesAHashThatChecks) {
  const struct {
    std::string_view method;
    std::string_view starts_with;
  } cases[] = {{"yescrypt", "$y$"}, {"sha512", "$6$"}, {"sha256", "$5$"}, {"bcrypt", "$2b$"}};
  for (const auto& c : cases) {
    const std::optional<std::string> hash = MakeHash("pass word", *HashMethodPrefix(c.method));
    ASSERT_TRUE(hash.has_value()) << c.method;
    EXPECT_TRUE(hash->starts_with(c.starts_with)) << *hash;
    EXPECT_TRUE(HashMatches("pass word", *hash)) << *hash;
    // One more blank at the end must fail: the password is taken byte for byte and not trimmed.
    EXPECT_FALSE(HashMatches("pass word ", *hash)) << *hash;
    // A fixed salt would give equal passwords equal hashes, and the table would show who shares
    // one.
    EXPECT_NE(MakeHash("pass word", *HashMethodPrefix(c.method)), hash) << "the salt must be fresh";
  }
  // md5 entries in a table are still weighed, as the DummyHash rows show, but the method is not
  // offered for new hashes.
  EXPECT_FALSE(HashMethodPrefix("md5").has_value());
  // crypt(3) would hash only the part before the NUL, and then the password a alone would match.
  EXPECT_FALSE(MakeHash("a\0b"s, "$y$").has_value());
  EXPECT_FALSE(MakeHash("pw", "$y$", 99).has_value()) << "cost outside the method's range";
}

}  // namespace
}  // namespace orvendal
