// The session fuzzer: the real server, fed generated request streams over
// generated mailboxes. Every run must end with exit status 0 and nothing on
// standard error (where the sanitizers report), answer exactly what a small
// model of the protocol predicts (so the output is a sequence of whole
// responses), write only well-formed log lines, change only the files the
// session may change, and leave no lock after QUIT or the end of its input.
//
// ORVENDAL_SESSION_FUZZ_RUNS (default 400, what CI runs) sessions are run
// from seed ORVENDAL_SESSION_FUZZ_SEED (default 1);
// ORVENDAL_SESSION_FUZZ_SECONDS, when set, keeps going with further seeds
// until that much time has passed. A failing run prints its seed and
// requests; the seed alone reproduces it. The end prints a tally of what the
// sessions did.

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_conversions.h"
#include "reference/base64.h"
#include "reference/md5.h"
#include "reference/message_rendering.h"
#include "support/sandbox.h"

namespace orvendal::testing {
namespace {

namespace fs = std::filesystem;
using reference::Base64EncodeReference;
using reference::Md5HexReference;

// The model refuses a line only when it is longer than this, so 1024 bytes still get an answer and
// 1025 end the session. AnyCommand and GuardBreaker build lines on exactly these two sides of the
// limit.
constexpr std::size_t kLongestRequest = 1024;

// One engine supplies the random choices of a session, in the order in which the code asks for
// them. That is why a seed alone reproduces a run, and why adding, removing or reordering a draw
// changes everything the same seed generates after it.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  // Gives 0 to n - 1. The caller must pass at least 1, since n - 1 wraps round to the largest
  // value when n is 0.
  std::size_t Below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(engine_); }
  // Returns a reference into items, which therefore must not be empty and must outlive the use of
  // the result. The callers pass static tables or the accounts of the world.
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[Below(items.size())];
  }

 private:
  std::mt19937_64 engine_;
};

// ---------------------------------------------------------------- fixtures

enum class LockFixture { kNone, kStale, kLive, kEmpty };

struct Message {
  std::string name;
  std::string content;
  // Set by DELE and cleared by RSET in the model. After the run, RunOnce reads it to work out
  // which files should have left new/.
  bool marked = false;
};

struct Mailbox {
  bool exists = true;
  LockFixture lock = LockFixture::kNone;
  std::vector<Message> table;  // in listing order, as the scan numbers them
};

struct Account {
  std::string name;
  std::string password;
};

// What was written to disk, kept in memory. MakeWorld fills it, RequestMaker reads it for
// plausible names and numbers, Model changes the marks in it, and RunOnce compares the files with
// the result.
struct World {
  int log_level = 1;
  int trap = 13;
  bool keep_mails = false;
  std::vector<Account> users;
  std::map<std::string, Mailbox> mailboxes;
};

std::string RandomWord(Random& random, std::string_view alphabet, std::size_t shortest, std::size_t longest) {
  std::string word;
  // Both bounds are included: with 1 and 12, Below(12) gives 0 to 11 and the length is 1 to 12.
  const std::size_t length = shortest + random.Below(longest - shortest + 1);
  for (std::size_t i = 0; i < length; ++i) word += alphabet[random.Below(alphabet.size())];
  return word;
}

std::string MessageLine(Random& random) {
  // Most of these lines look like something the protocol gives meaning to, such as a lone full
  // stop or a status line, or carry bytes that text handling may trip over. The one with a NUL
  // needs its length spelled out, as the string would otherwise stop after three bytes.
  static const std::vector<std::string> lines = {
      "Subject: hello", "From: someone@example.org", "", "", ".", "..", ".signature", "a\rb", "+OK not a status",
      "-ERR not one either", "+ ", "body text", std::string("nul\0byte", 8), "\xe9t\xe9", "\t", "trailing blank "};
  if (random.Chance(0.03)) return std::string(16384 + random.Below(70000), 'x');
  return random.Pick(lines);
}

std::string MessageContent(Random& random) {
  std::string content;
  const std::size_t lines = random.Below(12);
  for (std::size_t i = 0; i < lines; ++i) {
    content += MessageLine(random);
    // The entry given twice makes half of the line ends CR LF. The others are a bare LF and a CR
    // LF with an extra CR before it.
    static const std::vector<std::string> ends = {"\n", "\r\n", "\r\n", "\r\r\n"};
    content += random.Pick(ends);
  }
  if (random.Chance(0.3)) content += MessageLine(random);  // a last line without line end
  if (random.Chance(0.1)) content += "\r";
  return content;
}

// Writes the mailboxes, and learns the order in which the scan will list
// new/ (the directory's own order).
World MakeWorld(Random& random, const Sandbox& sandbox) {
  World world;
  world.log_level = static_cast<int>(random.Below(4));
  // The model counts a failed login before it compares the count with the trap. A trap of 0 is
  // therefore never met and means no decoy at all, while 1 springs on the first failure.
  static const std::vector<int> traps = {0, 1, 2, 3, 13};
  world.trap = random.Pick(traps);
  world.keep_mails = random.Chance(0.3);
  // The pause-free server reads the command pause but never waits it.
  static const std::vector<std::string> pauses = {"0", "-5", "2.5", "1e30", "nan", "&HFFFFFFFF", "10000"};
  sandbox.WriteConfig("LOGFILE=log/orvendal.log\nMAILDIR=mail/$USER/\nLOGLEVEL=" + std::to_string(world.log_level) +
                      "\nFAKEBOXTRAP=" + std::to_string(world.trap) + "\nKEEPMAILS=" + (world.keep_mails ? "1" : "0") +
                      "\n" + (random.Chance(0.3) ? "COMMANDPAUSE=" + random.Pick(pauses) + "\n" : ""));

  static const std::vector<std::string> names = {"alice", "bob", "carol"};
  const std::size_t count = 1 + random.Below(3);
  std::string table = random.Chance(0.3) ? "# accounts\n" : "";
  for (std::size_t i = 0; i < count; ++i) {
    // Names are drawn with replacement, so the same one can appear twice with different passwords,
    // which tests which entry counts. The password alphabet has no blank, because a blank
    // separates the fields both in the users table and in a PASS request.
    Account account{random.Pick(names), RandomWord(random, "abcXYZ019#$%&*+-./:;<=>?@^_~", 1, 12)};
    table += account.name + " " + account.password + (random.Chance(0.2) ? " ignored words\n" : "\n");
    world.users.push_back(std::move(account));
  }
  sandbox.WriteUsers(table);

  for (const Account& account : world.users) {
    // A repeated name shares one mailbox, so its folder, lock and messages are made the first time
    // only.
    if (world.mailboxes.contains(account.name)) continue;
    Mailbox& mailbox = world.mailboxes[account.name];
    // An account without a folder stays in the world. Logging in to it has the right password but
    // ends with the answer that no lock can be written.
    mailbox.exists = !random.Chance(0.05);
    if (!mailbox.exists) continue;
    sandbox.MakeMailbox(account.name);
    const std::string folder = "mail/" + account.name + "/";
    const std::size_t roll = random.Below(100);
    // Rolls 0 to 79 leave no lock, 80 to 89 a stale one, 90 to 95 a live one and 96 to 99 an empty
    // lock file.
    mailbox.lock = roll < 80 ? LockFixture::kNone : roll < 90 ? LockFixture::kStale : roll < 96 ? LockFixture::kLive
                                                                                              : LockFixture::kEmpty;
    if (mailbox.lock == LockFixture::kStale) sandbox.Write(folder + "lockfile", std::to_string(DeadPid()) + "\n");
    // This test process is certain to be running while the server looks, so its own id makes a
    // lock that counts as held.
    if (mailbox.lock == LockFixture::kLive) sandbox.Write(folder + "lockfile", std::to_string(::getpid()) + "\n");
    if (mailbox.lock == LockFixture::kEmpty) sandbox.Write(folder + "lockfile", "");

    std::map<std::string, std::string> messages;
    const std::size_t files = random.Below(7);
    for (std::size_t i = 0; i < files; ++i) {
      // The counter in front keeps the names of one mailbox distinct, whatever the random part,
      // the odd ending or the padding below adds.
      std::string name = std::to_string(1766000000 + i) + ".M" + std::to_string(random.Below(1000000)) + ".host";
      // Now and then a name that cannot be its own unique id, or one just
      // long enough that it can.
      static const std::vector<std::string> odd_endings = {"\r\n.\r\n+OK 99 99", " blank", "\xe9", "\t", "\x7f"};
      if (random.Chance(0.1)) name += random.Pick(odd_endings);
      // The name is at most 38 bytes long at this point, so resize only pads it. At 70 bytes it
      // can still be its own unique id, and at 71 the model expects the digest form instead.
      if (random.Chance(0.05)) name.resize(70 + random.Below(2), 'n');
      std::string content = MessageContent(random);
      // MessageContent can return nothing, and the scan leaves empty files out. Without this byte
      // the model would count a message that the server does not list.
      if (content.empty()) content = "x";
      sandbox.Write(folder + "new/" + name, content);
      messages[name] = std::move(content);
    }
    // Files the scan leaves out: hidden, empty, a folder.
    if (random.Chance(0.2)) sandbox.Write(folder + "new/.hidden", "hidden\n");
    if (random.Chance(0.2)) sandbox.Write(folder + "new/empty", "");
    if (random.Chance(0.1)) fs::create_directories(sandbox.Path(folder + "new/folder"));
    if (random.Chance(0.2)) sandbox.Write(folder + "cur/old", "seen\n");

    DIR* listing = ::opendir(sandbox.Path(folder + "new").c_str());
    while (const dirent* entry = ::readdir(listing)) {
      // Looking each entry up among the generated messages drops the two dot entries and the
      // hidden file, the empty file and the folder made above. What remains takes its message
      // number from the directory order, so the listing has to be read after the last file is
      // written.
      const auto found = messages.find(entry->d_name);
      if (found != messages.end()) mailbox.table.push_back({found->first, found->second});
    }
    ::closedir(listing);
  }
  return world;
}

// ---------------------------------------------------------------- requests

struct Request {
  std::string bytes;  // as sent, with its line end
  std::string line;   // as the server reads it
};

// Chooses the line end and derives from it what the server should read. Rolls 0 to 3 of 20 give a
// bare LF and the rest CR LF, except that the last request goes out with no line end at all on a
// roll of 0.
Request MakeRequest(std::string text, Random& random, bool last) {
  Request request;
  const std::size_t roll = random.Below(20);
  const std::string_view end = last && roll == 0 ? "" : roll < 4 ? "\n" : "\r\n";
  request.bytes = text + std::string(end);
  // A CR at the end of the text merges with a bare LF into an ordinary CR LF, so it is not part of
  // the line read; the model treats a last line without LF the same way. Before a full CR LF it
  // stays: "1" CR followed by CR LF is read as "1" CR.
  if (end != "\r\n" && !text.empty() && text.back() == '\r') text.pop_back();
  request.line = std::move(text);
  return request;
}

std::string NumberArgument(Random& random, std::size_t messages) {
  // Texts on which number parsers tend to disagree: signs, fractions, exponents, other number
  // bases, infinities, values around the 32-bit limits, control characters, and texts that
  // overflow or vanish as a double.
  static const std::vector<std::string> hostile = {
      "0", "-1", "-0", "1.5", "2.5", "0.5", "1.4999", "1e0", "1d0", "1E0", "&H1", "&h2", "&O3", "&B10", "&B",
      "&HFFFFFFFFFFFFFFFF", "0x1", "inf", "-inf", "nan", "NaN", "infinity", "1e309", "-1e309", "2147483647",
      "2147483648", "4294967297", "-2147483649", "+1", "1abc", "abc", "1\t", "\t1", "\x01", "1\r", "\x7f",
      std::string(400, '9'), "0." + std::string(300, '0') + "1", "1e-400"};
  // Reaches two past the end, so with three messages the numbers 1 to 5 come up and some of them
  // name no message.
  if (random.Chance(0.55)) return std::to_string(1 + random.Below(messages + 2));
  return random.Pick(hostile);
}

// Lowers each capital of a word with even odds in about a third of the calls. The model compares
// commands in upper case, so the answer must not depend on this.
std::string MixCase(Random& random, std::string word) {
  if (random.Chance(0.7)) return word;
  for (char& c : word) {
    if (random.Chance(0.5) && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word;
}

// Command and arguments joined by blanks, now and then doubled or trailing.
std::string Join(Random& random, const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += random.Chance(0.08) ? "  " : " ";
    line += fields[i];
  }
  if (random.Chance(0.05)) line += ' ';
  return line;
}

// Writes the request lines without following the state of the session, so commands also arrive
// where they do not belong; the model decides what each one deserves. Make adds to lines_ and is
// meant for one call on each object.
class RequestMaker {
 public:
  RequestMaker(Random& random, const World& world, std::string_view timestamp)
      : random_(random), world_(world), timestamp_(timestamp) {}

  std::vector<std::string> Make() {
    const std::size_t noise = random_.Below(4);
    for (std::size_t i = 0; i < noise; ++i) AnyCommand();
    // Up to four failures in a row are enough to spring traps of 1, 2 and 3, after which the rest
    // of the requests meet the decoy.
    const std::size_t wrong_logins = random_.Chance(0.3) ? random_.Below(5) : 0;
    for (std::size_t i = 0; i < wrong_logins; ++i) Login(false);
    // The credentials are right, but success is not certain. Noise sent before may have left a
    // USER waiting for its PASS or an AUTH waiting for its answer, and the lock may be refused.
    if (random_.Chance(0.85)) Login(true);
    const std::size_t commands = random_.Below(30);
    for (std::size_t i = 0; i < commands; ++i) {
      if (random_.Chance(0.01)) GuardBreaker();
      random_.Chance(0.6) ? MessageCommand() : AnyCommand();
    }
    // Now and then many messages marked before the end, so that the update
    // at QUIT has work to do.
    if (random_.Chance(0.3)) {
      const std::size_t marks = random_.Below(8);
      for (std::size_t i = 0; i < marks; ++i) {
        lines_.push_back(Join(random_, {MixCase(random_, "DELE"), NumberArgument(random_, SomeMailboxSize())}));
      }
    }
    // Of all sessions 70 percent finish with QUIT and 6 percent with a line the guard refuses; in
    // the others the input simply ends. AnyCommand has no plain QUIT among its words, so sessions
    // are not cut short by chance.
    if (random_.Chance(0.7)) {
      lines_.push_back(Join(random_, {MixCase(random_, "QUIT")}));
    } else if (random_.Chance(0.2)) {
      GuardBreaker();
    }
    return lines_;
  }

 private:
  const Account& SomeAccount() { return random_.Pick(world_.users); }

  // The password that logs a name in: the later entry decides.
  std::string PasswordOf(const std::string& name) {
    // Stays empty for a name that is not in the users table. Login can tell the two apart because
    // generated passwords have at least one character.
    std::string password;
    for (const Account& account : world_.users) {
      if (account.name == name) password = account.password;
    }
    return password;
  }

  std::string SomeName() {
    if (random_.Chance(0.8)) return SomeAccount().name;
    static const std::vector<std::string> strangers = {"mallory", "ALICE", "Bob", "alice\t", "$USER", "a"};
    return random_.Pick(strangers);
  }

  std::string Secret(const std::string& password, bool right) {
    if (right) return password;
    static const std::vector<std::string> wrong = {"x", "secret", "*"};
    switch (random_.Below(3)) {
      case 0: return password + "x";
      case 1: return password.substr(0, password.size() - 1);
      default: return random_.Pick(wrong);
    }
  }

  void Login(bool right) {
    const std::string name = right ? SomeAccount().name : SomeName();
    const std::string password = PasswordOf(name);
    const std::string secret = Secret(password.empty() ? "none" : password, right && !password.empty());
    switch (random_.Below(5)) {
      case 0:
      case 1:
        lines_.push_back(Join(random_, {MixCase(random_, "USER"), name}));
        lines_.push_back(Join(random_, {MixCase(random_, "PASS"), secret}));
        break;
      case 2: {
        // The digest covers the timestamp with its angle brackets, directly followed by the
        // secret. This is why the requests can only be made once the greeting has been read.
        std::string digest = Md5HexReference(timestamp_ + secret);
        if (random_.Chance(0.1)) {
          for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        lines_.push_back(Join(random_, {MixCase(random_, "APOP"), name, digest}));
        break;
      }
      case 3: {
        // The zero bytes have to be added as characters. Written as the string literal "\0" they
        // would add nothing, since such a literal ends at its first zero byte.
        std::string credential = name + '\0' + name + '\0' + secret;
        if (random_.Chance(0.1)) credential = '\0' + name + '\0' + secret;  // no authorization identity
        std::string encoded = Base64EncodeReference(credential);
        // Drops the padding, if there is any; find returns npos otherwise and the text stays
        // whole. The model compares encoded texts, so a credential that lost its padding counts as
        // a failed login.
        if (random_.Chance(0.1)) encoded = encoded.substr(0, encoded.find('='));
        if (random_.Chance(0.5)) {
          lines_.push_back(Join(random_, {MixCase(random_, "AUTH"), MixCase(random_, "PLAIN"), encoded}));
        } else {
          lines_.push_back(Join(random_, {MixCase(random_, "AUTH"), MixCase(random_, "PLAIN")}));
          lines_.push_back(encoded);
        }
        break;
      }
      default:
        lines_.push_back(Join(random_, {MixCase(random_, "AUTH"), MixCase(random_, "LOGIN")}));
        lines_.push_back(Base64EncodeReference(name));
        lines_.push_back(Base64EncodeReference(secret));
        break;
    }
  }

  // Takes the mailbox of a random account, not of the one that is logged in, because this class
  // does not know who is. The numbers built from it may therefore miss the table by more than
  // NumberArgument intends.
  std::size_t SomeMailboxSize() {
    const auto found = world_.mailboxes.find(SomeAccount().name);
    return found == world_.mailboxes.end() ? 0 : found->second.table.size();
  }

  void MessageCommand() {
    static const std::vector<std::string> words = {"RETR", "TOP", "DELE", "LIST", "UIDL", "RSET", "STAT"};
    std::vector<std::string> fields = {MixCase(random_, random_.Pick(words))};
    // Seven times in ten the count fits the command, two for TOP and one for the others; otherwise
    // it is 0 to 3, which reaches the answers about missing and surplus arguments.
    const std::size_t arguments = random_.Chance(0.7) ? (UpperText(fields[0]) == "TOP" ? 2 : 1) : random_.Below(4);
    for (std::size_t i = 0; i < arguments; ++i) fields.push_back(NumberArgument(random_, SomeMailboxSize()));
    lines_.push_back(Join(random_, fields));
  }

  void AnyCommand() {
    static const std::vector<std::string> words = {"USER", "PASS", "APOP", "AUTH", "STAT", "LIST", "RETR", "DELE",
                                                   "TOP",  "RSET", "UIDL", "NOOP", "CAPA", "LAST", "XYZZY", "",
                                                   "QUIT\rX", "USER:", "NOOP\t"};
    static const std::vector<std::string> arguments = {"alice", "PLAIN", "LOGIN", "CRAM-MD5", "=", "x", "",
                                                       "\x01\x02", "\r", "a\rb", "\x1b[0m"};
    std::vector<std::string> fields = {MixCase(random_, random_.Pick(words))};
    const std::size_t count = random_.Below(4);
    for (std::size_t i = 0; i < count; ++i) {
      fields.push_back(random_.Chance(0.5) ? random_.Pick(arguments) : NumberArgument(random_, 3));
    }
    if (random_.Chance(0.04)) {
      // A line of exactly the longest length accepted.
      std::string line = Join(random_, fields) + " ";
      // The blank added before makes the padding a word of its own, so the command in front stays
      // intact. A joined line that is already longer, as three arguments of 400 digits make it, is
      // cut to the limit instead.
      line.resize(kLongestRequest, 'x');
      lines_.push_back(line);
      return;
    }
    lines_.push_back(Join(random_, fields));
  }

  // A line the guard refuses, which ends the session without an answer.
  void GuardBreaker() {
    switch (random_.Below(3)) {
      // "NOOP " takes 5 bytes and the padding 1020, which makes 1025, one more than is accepted.
      // The other two cases hold a zero byte and a byte above 127.
      case 0: lines_.push_back("NOOP " + std::string(kLongestRequest + 1 - 5, 'y')); break;
      case 1: lines_.push_back(std::string("NOOP a\0b", 8)); break;
      default: lines_.push_back("USER \xe9"); break;
    }
  }

  Random& random_;
  const World& world_;
  std::string timestamp_;
  std::vector<std::string> lines_;
};

// ---------------------------------------------------------------- model

enum class Ending { kInput, kQuit, kRefused, kLockRefused };

// What the server must answer to the requests, and how the session ends.
class Model {
 public:
  // The world is taken by a reference that can be changed, because DELE and RSET flip the marks in
  // its tables and RunOnce reads them afterwards.
  Model(World& world, std::string_view timestamp) : world_(world), timestamp_(timestamp) {}

  // Plays the requests through and returns everything the server should send after its greeting.
  // Nothing is reset at the start, so a model serves for one run.
  std::string Run(const std::vector<Request>& requests) {
    requests_ = &requests;
    while (ending_ == std::nullopt) {
      const std::optional<std::string> line = Next();
      // No line means that the guard refused one, in which case Next has set the ending, or that
      // the input is used up, which is recorded after the loop.
      if (!line) break;
      switch (state_) {
        case State::kStart:
        case State::kUserGiven: Authorization(*line); break;
        case State::kTransaction: Transaction(*line); break;
        case State::kDecoy: Decoy(*line); break;
      }
    }
    if (!ending_) ending_ = Ending::kInput;
    return out_;
  }

  // Valid only after Run, which leaves an ending behind in every case.
  [[nodiscard]] Ending HowItEnded() const { return *ending_; }
  // The mailbox whose lock the session took, if any.
  [[nodiscard]] const std::optional<std::string>& LoggedUser() const { return logged_user_; }
  // Tells the state at the end of the run, which is enough since nothing leads out of the decoy.
  [[nodiscard]] bool InDecoy() const { return state_ == State::kDecoy; }

 private:
  enum class State { kStart, kUserGiven, kTransaction, kDecoy };

  static std::string_view Field(std::string_view line, int n) { return NthField(line, n, ' '); }

  // The next request line the guard lets through; nothing at the end of
  // the input or when the guard ends the session.
  std::optional<std::string> Next() {
    if (next_ == requests_->size()) return std::nullopt;
    const Request& request = (*requests_)[next_++];
    // An empty last line sent without a line end is no bytes at all: the
    // input just ends there.
    if (request.bytes.empty()) return std::nullopt;
    const std::string& line = request.line;
    bool refused = line.size() > kLongestRequest;
    // The cast matters where char is signed: the byte 0xE9 would be negative there and slip under
    // the comparison with 127.
    for (const char c : line) refused = refused || c == '\0' || static_cast<unsigned char>(c) > 127;
    if (refused) {
      ending_ = Ending::kRefused;
      return std::nullopt;
    }
    return line;
  }

  void Say(std::string_view text) { out_ += text; }

  // The lines about USER and SASL appear only in the starting state. Once a USER has been
  // accepted, CAPA gives the same shorter list as after login.
  void Capabilities(bool before_login) {
    Say("+OK Capability list follows:\r\n");
    if (before_login) Say("USER\r\nSASL LOGIN PLAIN\r\n");
    Say("TOP\r\nUIDL\r\nAUTH-RESP-CODE\r\nIMPLEMENTATION Orvendal v0.51\r\n.\r\n");
  }

  const Account* LastEntry(std::string_view name) const {
    const Account* found = nullptr;
    for (const Account& account : world_.users) {
      if (account.name == name) found = &account;
    }
    return found;
  }

  void Authorization(const std::string& line) {
    const std::string command = UpperText(Field(line, 1));
    // QUIT, CAPA and LAST come first because they are answered even between USER and PASS.
    // Anything else but PASS is turned down there without losing the user name, so a PASS after it
    // still works.
    if (command == "QUIT") {
      Say("+OK See you later!\r\n");
      ending_ = Ending::kQuit;
    } else if (command == "CAPA") {
      Capabilities(state_ == State::kStart);
    } else if (command == "LAST") {
      Say("-ERR The LAST command is obsolete. Go get a modern POP3 client!\r\n");
    } else if (state_ == State::kUserGiven) {
      if (command != "PASS") return Say("-ERR Nope, that doesn't work. What about a PASS now?\r\n");
      // PASS looks for surplus arguments before missing ones, while USER and APOP do it the other
      // way round. The order decides the answer for a line to which both apply.
      if (!Field(line, 3).empty()) return Say("-ERR Too many arguments!\r\n");
      if (Field(line, 2).empty()) return Say("-ERR Missing argument!\r\n");
      const Account* entry = LastEntry(user_);
      Attempt(entry != nullptr && entry->password == Field(line, 2), user_);
    } else if (command == "USER") {
      if (Field(line, 2).empty()) return Say("-ERR Missing argument!\r\n");
      if (!Field(line, 3).empty()) return Say("-ERR Too many arguments!\r\n");
      user_ = std::string(Field(line, 2));
      state_ = State::kUserGiven;
      Say("+OK Tell me more.\r\n");
    } else if (command == "APOP") {
      if (Field(line, 3).empty()) return Say("-ERR Missing argument!\r\n");
      if (!Field(line, 4).empty()) return Say("-ERR Too many arguments!\r\n");
      const Account* entry = LastEntry(Field(line, 2));
      Attempt(entry != nullptr && Md5HexReference(timestamp_ + entry->password) == Field(line, 3),
              std::string(Field(line, 2)));
    } else if (command == "AUTH") {
      Auth(line);
    } else {
      Say("-ERR Nope, that doesn't work.\r\n");
    }
  }

  void Auth(const std::string& line) {
    if (Field(line, 2).empty()) return Say("+OK Supported methods:\r\nLOGIN\r\nPLAIN\r\n.\r\n");
    const std::string mechanism = UpperText(Field(line, 2));
    if (mechanism == "PLAIN") {
      std::string credential(Field(line, 3));
      if (credential.empty()) {
        Say("+ \r\n");
        // Whatever line comes next is the answer, even one that reads like a command. If there is
        // none, returning is enough: the ending is set already, or Run finds the input used up.
        const std::optional<std::string> answer = Next();
        if (!answer) return;
        credential = *answer;
      } else if (!Field(line, 4).empty()) {
        return Say("-ERR Too many arguments!\r\n");
      }
      // With the user name as authorization identity, or with none.
      for (const Account& account : world_.users) {
        const std::string plain = '\0' + account.name + '\0' + account.password;
        if (Base64EncodeReference(account.name + plain) == credential || Base64EncodeReference(plain) == credential) {
          return Attempt(true, account.name);
        }
      }
      Attempt(false, "");
    } else if (mechanism == "LOGIN") {
      if (!Field(line, 3).empty()) return Say("-ERR Too many arguments!\r\n");
      Say("+ TG9naW46\r\n");
      const std::optional<std::string> name = Next();
      if (!name) return;
      // The password is asked for whether or not the name is known, and the failure is counted
      // once, after both answers.
      Say("+ UGFzc3dvcmQ6\r\n");
      const std::optional<std::string> password = Next();
      if (!password) return;
      const Account* found = nullptr;
      for (const Account& account : world_.users) {
        if (Base64EncodeReference(account.name) == *name) found = &account;
      }
      Attempt(found != nullptr && Base64EncodeReference(found->password) == *password, found ? found->name : "");
    } else {
      Say("-ERR Such SASL method is not supported.\r\n");
    }
  }

  // Every completed login comes through here. A failure returns to the starting state, so a wrong
  // PASS needs a new USER, and with a trap of 3 the third failure gets a friendly answer and the
  // decoy. A success must name an account of the world, since the mailbox is looked up with at().
  void Attempt(bool good, const std::string& user) {
    if (!good) {
      ++failed_;
      state_ = State::kStart;
      if (failed_ == world_.trap) {
        state_ = State::kDecoy;
        return Say("+OK Authentication OK.\r\n");
      }
      return Say("-ERR [AUTH] Authentication failed. Check carefully your login and password...\r\n");
    }
    const Mailbox& mailbox = world_.mailboxes.at(user);
    // The three refusals end the session at once. A stale lock is not among them: the login goes
    // on as if there were none, and RunOnce expects the old lock file to be gone in the end.
    if (!mailbox.exists) {
      ending_ = Ending::kLockRefused;
      return Say("-ERR [SYS/PERM] Unable to write a lock.\r\n");
    }
    if (mailbox.lock == LockFixture::kLive) {
      ending_ = Ending::kLockRefused;
      return Say("-ERR [IN-USE] Unable to obtain a lock. You can't use several simulteanous sessions!\r\n");
    }
    if (mailbox.lock == LockFixture::kEmpty) {
      ending_ = Ending::kLockRefused;
      return Say("-ERR [SYS/PERM] Unable to read a lock.\r\n");
    }
    logged_user_ = user;
    state_ = State::kTransaction;
    Say("+OK Authentication passed.\r\n");
  }

  std::vector<Message>& Table() { return world_.mailboxes.at(*logged_user_).table; }

  // The message word 1 names, when it exists and is not marked.
  Message* Named(std::string_view word) {
    // The sign is checked before the conversion to an unsigned index, so negative numbers are
    // turned away as too small. Marked messages are not found but keep their place, so the numbers
    // of the others stay the same.
    const std::int32_t number = RoundToInt(TextToNumber(word));
    std::vector<Message>& table = Table();
    if (number < 1 || static_cast<std::size_t>(number) > table.size()) return nullptr;
    Message& message = table[static_cast<std::size_t>(number - 1)];
    return message.marked ? nullptr : &message;
  }

  std::size_t LiveCount() {
    std::size_t live = 0;
    for (const Message& message : Table()) live += message.marked ? 0 : 1;
    return live;
  }

  // A name of 1 to 70 bytes from 0x21 to 0x7E is its own unique id; any
  // other is a full stop and its MD5 digest (the generated names never
  // share one).
  static std::string UniqueId(const std::string& name) {
    // The bounds also keep out bytes above 127, which are either negative or larger than 0x7E
    // depending on the signedness of char. A name that contains a blank, 0x20, gets the digest as
    // well.
    const bool own = !name.empty() && name.size() <= 70 &&
                     std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
    return own ? name : "." + Md5HexReference(name);
  }

  void Listing(std::string_view status, bool names) {
    Say(status);
    for (std::size_t i = 0; i < Table().size(); ++i) {
      const Message& message = Table()[i];
      if (message.marked) continue;
      // The number is the place in the full table. With the second of three messages marked, the
      // listing shows 1 and 3.
      Say(std::to_string(i + 1) + " " + (names ? UniqueId(message.name) : std::to_string(message.content.size())) +
          "\r\n");
    }
    Say(".\r\n");
  }

  void Transaction(const std::string& line) {
    const std::string command = UpperText(Field(line, 1));
    const std::string_view word1 = Field(line, 2);
    const std::string_view word2 = Field(line, 3);
    // LIST and UIDL repeat the number as the client gave it, not as Named rounds it. For "LIST
    // 1.4999" the message is looked up by the rounded number while the answer carries the text of
    // the unrounded one.
    const std::string echoed = RealToText(TextToNumber(word1));
    if (command == "STAT") {
      std::size_t total = 0;
      // Sizes are those of the files as stored, not of the text that RETR sends.
      for (const Message& message : Table()) total += message.marked ? 0 : message.content.size();
      Say("+OK " + std::to_string(LiveCount()) + " " + std::to_string(total) + "\r\n");
    } else if (command == "LIST" || command == "UIDL") {
      const bool uidl = command == "UIDL";
      if (!word2.empty()) return Say("-ERR Too many arguments!\r\n");
      if (word1.empty()) {
        return Listing(uidl ? "+OK UIDL map follows...\r\n" : "+OK " + std::to_string(LiveCount()) + " message(s).\r\n",
                       uidl);
      }
      const Message* message = Named(word1);
      if (message == nullptr) return Say("-ERR No such message!\r\n");
      Say("+OK " + echoed + " " + (uidl ? UniqueId(message->name) : std::to_string(message->content.size())) + "\r\n");
    } else if (command == "RETR") {
      if (!word2.empty()) return Say("-ERR Too many arguments!\r\n");
      if (word1.empty()) return Say("-ERR Missing argument!\r\n");
      const Message* message = Named(word1);
      if (message == nullptr) return Say("-ERR No such message!\r\n");
      Say("+OK Here comes your message...\r\n" + reference::RenderMessage(message->content, std::nullopt) + ".\r\n");
    } else if (command == "TOP") {
      // Only the second argument is checked for, and a surplus one is ignored, unlike in the other
      // commands. The message is looked up before the limit is judged, so an unknown message hides
      // an invalid limit.
      if (word2.empty()) return Say("-ERR Too few arguments!\r\n");
      const Message* message = Named(word1);
      if (message == nullptr) return Say("-ERR No such message.\r\n");
      const double limit = TextToNumber(word2);
      // Written as a negation so that NaN is refused too; it would pass a test for limit < 0.
      if (!(limit >= 0)) return Say("-ERR Invalid argument!\r\n");
      Say("+OK Here is your stuff:\r\n" + reference::RenderMessage(message->content, limit) + ".\r\n");
    } else if (command == "DELE") {
      if (!word2.empty()) return Say("-ERR Too many arguments!\r\n");
      if (word1.empty()) return Say("-ERR Missing argument!\r\n");
      Message* message = Named(word1);
      if (message == nullptr) return Say("-ERR No such message!\r\n");
      message->marked = true;
      Say("+OK Message has been marked as deleted.\r\n");
    } else if (command == "RSET") {
      // The marks are cleared first, so the count in the answer is that of the whole table.
      for (Message& message : Table()) message.marked = false;
      Say("+OK " + std::to_string(Table().size()) + " messages in the queue.\r\n");
    } else if (command == "QUIT") {
      const std::size_t marked = Table().size() - LiveCount();
      Say(marked == 0 ? std::string("+OK See you later!\r\n")
                      : "+OK " + std::to_string(marked) + " message(s) deleted in this session. See you later!\r\n");
      ending_ = Ending::kQuit;
    } else if (command == "NOOP") {
      Say("+OK Yup, still here.\r\n");
    } else if (command == "CAPA") {
      Capabilities(false);
    } else if (command == "LAST") {
      Say("-ERR The LAST command is obsolete. Go get a modern POP3 client!\r\n");
    } else {
      Say("-ERR Unrecognised command!\r\n");
    }
  }

  // Stands for an empty mailbox with no files behind it. Arguments are not looked at, so here LIST
  // with a number gets the same empty list as without one.
  void Decoy(const std::string& line) {
    const std::string command = UpperText(Field(line, 1));
    if (command == "STAT") Say("+OK 0 0\r\n");
    else if (command == "TOP" || command == "UIDL" || command == "RETR" || command == "DELE") Say("-ERR No such message.\r\n");
    else if (command == "LIST") Say("+OK 0 messages.\r\n.\r\n");
    else if (command == "RSET") Say("+OK State reset done.\r\n");
    else if (command == "NOOP") Say("+OK Yup, still here.\r\n");
    else if (command == "CAPA") Capabilities(false);
    else if (command == "LAST") Say("-ERR The LAST command is obsolete. Go get a modern POP3 client!\r\n");
    else if (command == "QUIT") {
      Say("+OK See you later!\r\n");
      ending_ = Ending::kQuit;
    } else {
      Say("-ERR Unrecognised command!\r\n");
    }
  }

  World& world_;
  std::string timestamp_;
  const std::vector<Request>* requests_ = nullptr;
  // Shared by Run and Auth, which both take lines through Next, so an answer consumed within AUTH
  // is not seen again as a command.
  std::size_t next_ = 0;
  State state_ = State::kStart;
  std::string user_;
  int failed_ = 0;
  std::optional<std::string> logged_user_;
  std::optional<Ending> ending_;
  std::string out_;
};

// ---------------------------------------------------------------- files

// Every file and folder below root, by relative path: contents for files.
using Tree = std::map<std::string, std::string>;

// Paths in skip must be spelled as the iteration spells them, that is, starting with root as it
// was passed in. Errors do not throw: the iterator becomes the end iterator and the tree holds
// what was read until then.
Tree Snapshot(const fs::path& root, const std::set<fs::path>& skip = {}) {
  Tree tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (skip.contains(it->path())) {
      // Without this the iterator would step over the folder itself but still go down into it.
      it.disable_recursion_pending();
      continue;
    }
    const std::string relative = fs::relative(it->path(), root).string();
    if (it->is_directory()) {
      tree[relative] = "<folder>";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      tree[relative] = content.str();
    }
  }
  return tree;
}

// Returns an empty text when the trees are equal. Missing and changed paths are reported before
// new ones, each group in the order of the paths.
std::string FirstDifference(const Tree& expected, const Tree& actual) {
  for (const auto& [path, content] : expected) {
    const auto found = actual.find(path);
    if (found == actual.end()) return path + " is missing";
    if (found->second != content) return path + " changed";
  }
  for (const auto& [path, content] : actual) {
    if (!expected.contains(path)) return path + " appeared";
  }
  return "";
}

std::string FirstDifferenceOfOutput(std::string_view expected, std::string_view actual) {
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  // Shows up to 200 bytes on either side: a difference at 500 prints bytes 300 to 699. Both texts
  // are at least as long as the common part, so from lies within each of them.
  const std::size_t from = at < 200 ? 0 : at - 200;
  return "first difference at byte " + std::to_string(at) + "\nexpected: " +
         Visible(expected.substr(from, at - from + 200)) + "\nactual:   " + Visible(actual.substr(from, at - from + 200));
}

// ---------------------------------------------------------------- one run

class SessionFuzzer : public ::testing::Test {
 protected:
  // The sandboxes are made inside a folder of this test's own, beside a
  // file the server has no business with, so that a change anywhere
  // outside a sandbox shows.
  void SetUp() override {
    // mkdtemp replaces the six X in place, which is why the pattern is a string that can be
    // written to and is used as the folder's name afterwards.
    std::string pattern = (fs::temp_directory_path() / "orvendal-session-fuzz-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    surroundings_ = pattern;
    const char* old = std::getenv("TMPDIR");
    // Copied at once, because the pointer from getenv need not survive the setenv that follows.
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", surroundings_.c_str(), 1);
    std::ofstream(surroundings_ / "outside.txt") << "not to be touched\n";
  }
  void TearDown() override {
    old_tmpdir_ ? (void)::setenv("TMPDIR", old_tmpdir_->c_str(), 1) : (void)::unsetenv("TMPDIR");
    std::error_code ignored;
    fs::remove_all(surroundings_, ignored);
  }

  // What the generated sessions did, printed at the end so that a change
  // of the generator that stops reaching some path shows.
  struct Tally {
    std::uint64_t sessions = 0;
    std::uint64_t requests = 0;
    std::uint64_t logged_in = 0;
    std::uint64_t quit_after_login = 0;
    std::uint64_t files_updated = 0;  // removed from new/ or moved to cur/ at QUIT
    std::uint64_t guard_ends = 0;
    std::uint64_t lock_refusals = 0;
    std::uint64_t decoys = 0;
  };

  void RunOnce(std::uint64_t seed, Tally& tally);

  fs::path surroundings_;
  std::optional<std::string> old_tmpdir_;
};

// The order matters: the world is on disk and both snapshots are taken before the server starts,
// the greeting is read before the requests are made, and the model works in memory only, so it
// does not disturb the files the server sees.
void SessionFuzzer::RunOnce(std::uint64_t seed, Tally& tally) {
  Random random(seed);
  const Sandbox sandbox;
  World world = MakeWorld(random, sandbox);
  const Tree around_before = Snapshot(surroundings_, {sandbox.Root()});
  const Tree before = Snapshot(sandbox.Root());

  ServerProcess server(sandbox);
  const std::string greeting = server.ReadUntil("\r\n");
  const std::size_t open = greeting.find('<');
  const std::size_t close = greeting.find('>');
  ASSERT_TRUE(greeting.starts_with("+OK Welcome to this Orvendal server! <") && close != std::string::npos &&
              greeting.ends_with(">\r\n"))
      << Visible(greeting);
  // Both angle brackets are kept, hence the 1, because they are part of what APOP digests.
  const std::string timestamp = greeting.substr(open, close - open + 1);

  const std::vector<std::string> lines = RequestMaker(random, world, timestamp).Make();
  std::vector<Request> requests;
  std::string stream;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Only the last line may go without a line end; anywhere else it would run into the next
    // request.
    requests.push_back(MakeRequest(lines[i], random, i + 1 == lines.size()));
    stream += requests.back().bytes;
  }
  SCOPED_TRACE("requests:\n" + Visible(stream));

  Model model(world, timestamp);
  const std::string expected = model.Run(requests);
  // All requests go out in one piece, without waiting for answers, so the server has to keep what
  // it has read ahead. The model gives no answer to requests after the end of the session, and the
  // server must not either.
  server.Send(stream);
  const ServerRun run = server.Finish();
  ExpectCleanExit(run);
  // Compared as a plain truth value, so that a failure prints the short excerpt and not two
  // complete outputs, which may hold very long message lines.
  EXPECT_TRUE(run.output.substr(greeting.size()) == expected)
      << FirstDifferenceOfOutput(expected, std::string_view(run.output).substr(greeting.size()));
  (void)sandbox.LogMessages();  // every line whole, with its prefix

  // What may change: marked messages of the logged-in mailbox leave new/
  // at QUIT (into cur/ with KEEPMAILS); the lock of that mailbox is gone
  // after QUIT and at the end of the input, and may stay behind only when
  // the guard ended the session; the log grows.
  Tree after_expected = before;
  Tree after = Snapshot(sandbox.Root());
  after_expected.erase("log/orvendal.log");
  after.erase("log/orvendal.log");
  std::uint64_t updated = 0;
  if (const std::optional<std::string>& user = model.LoggedUser()) {
    const std::string folder = "mail/" + *user + "/";
    // Covers a stale lock that was there before the login. Locks of other mailboxes stay in the
    // expected tree, so a session that touches one of them fails.
    after_expected.erase(folder + "lockfile");
    if (model.HowItEnded() == Ending::kRefused) {
      const auto lock = after.find(folder + "lockfile");
      if (lock != after.end()) {
        // A lock left behind must hold the id of the server process, which shows that a stale one
        // was really replaced at login.
        EXPECT_EQ(TextToNumber(lock->second), run.pid) << "a lock left by a refused request: " << lock->second;
        after.erase(lock);
      }
    }
    // Marks take effect at QUIT only. When the input just ends or the guard steps in, the marked
    // files are still expected in new/.
    if (model.HowItEnded() == Ending::kQuit) {
      for (const Message& message : world.mailboxes.at(*user).table) {
        if (!message.marked) continue;
        ++updated;
        after_expected.erase(folder + "new/" + message.name);
        if (world.keep_mails) after_expected[folder + "cur/" + message.name] = message.content;
      }
    }
  }
  EXPECT_EQ(FirstDifference(after_expected, after), "") << "in the sandbox";

  ++tally.sessions;
  tally.requests += requests.size();
  tally.logged_in += model.LoggedUser() ? 1 : 0;
  tally.quit_after_login += model.LoggedUser() && model.HowItEnded() == Ending::kQuit ? 1 : 0;
  tally.files_updated += updated;
  tally.guard_ends += model.HowItEnded() == Ending::kRefused ? 1 : 0;
  tally.lock_refusals += model.HowItEnded() == Ending::kLockRefused ? 1 : 0;
  tally.decoys += model.InDecoy() ? 1 : 0;
  EXPECT_EQ(FirstDifference(around_before, Snapshot(surroundings_, {sandbox.Root()})), "") << "outside the sandbox";
}

// An unset or empty variable gives the fallback, but a text that does not start with a number
// gives 0, as strtoull does.
std::uint64_t EnvironmentNumber(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

TEST_F(SessionFuzzer, GeneratedSessionsKeepEveryInvariant) {
  const std::uint64_t first = EnvironmentNumber("ORVENDAL_SESSION_FUZZ_SEED", 1);
  const std::uint64_t runs = EnvironmentNumber("ORVENDAL_SESSION_FUZZ_RUNS", 400);
  const auto seconds = std::chrono::seconds(EnvironmentNumber("ORVENDAL_SESSION_FUZZ_SECONDS", 0));
  const auto start = std::chrono::steady_clock::now();
  Tally tally;
  for (std::uint64_t seed = first;; ++seed) {
    const bool in_time = seconds.count() > 0 && std::chrono::steady_clock::now() - start < seconds;
    // Both limits must be used up: the given number of runs is done even when the time is over,
    // and more follow while time is left. From seed 7 with 3 runs and no time set, the seeds are
    // 7, 8 and 9.
    if (seed - first >= runs && !in_time) break;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (ORVENDAL_SESSION_FUZZ_SEED=" + std::to_string(seed) +
                 " ORVENDAL_SESSION_FUZZ_RUNS=1 reproduces it)");
    RunOnce(seed, tally);
    // Stops at the first failing seed. The check is needed because a failed ASSERT in RunOnce only
    // returns from that function.
    if (HasFailure()) break;
  }
  const auto seconds_taken =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "%llu sessions from seed %llu in %llds: %llu requests; %llu logged in, %llu of them ended by QUIT, updating "
      "%llu files; %llu ended by the guard, %llu by a refused lock; %llu in the decoy mailbox\n",
      static_cast<unsigned long long>(tally.sessions), static_cast<unsigned long long>(first),
      static_cast<long long>(seconds_taken), static_cast<unsigned long long>(tally.requests),
      static_cast<unsigned long long>(tally.logged_in), static_cast<unsigned long long>(tally.quit_after_login),
      static_cast<unsigned long long>(tally.files_updated), static_cast<unsigned long long>(tally.guard_ends),
      static_cast<unsigned long long>(tally.lock_refusals), static_cast<unsigned long long>(tally.decoys));
}

}  // namespace
}  // namespace orvendal::testing
