/*
 * Checks how ticket key text is parsed and how a key file is read: which contents are accepted and
 * in what order, how a key's bytes are split, and the exact message for each refusal. Keys are
 * made by KeyLine as runs of rising bytes, so a single number, the first byte, identifies a key.
 * FirstBytes turns a parsed list back into those numbers through the list's own lookup, which
 * tests Find and its places along the way.
 */
#include "tls/ticket_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/sandbox.h"

namespace orvendal {
namespace {

// 160 digits whose 80 bytes count up from the first: name, HMAC key, AES key.
std::string KeyLine(unsigned first) {
  // Values wrap at 256: KeyLine(200) reaches 0xFF at byte 55 and goes on with 0x00 at byte 56.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string line;
  for (unsigned byte = 0; byte < kTicketKeyBytes; ++byte) {
    const unsigned value = (first + byte) & 0xFFu;
    line += kDigits[value >> 4];
    line += kDigits[value & 0xFu];
  }
  return line;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The first byte of each listed key, in order.
std::vector<unsigned> FirstBytes(const TicketKeysParsed& parsed) {
  // Tries each of the 256 names KeyLine can make. A key whose name has another pattern is not
  // found this way, which is why callers with whole lists also compare Count.
  std::vector<unsigned> firsts;
  for (unsigned first = 0; first < 256; ++first) {
    std::array<unsigned char, kTicketKeyNameBytes> name{};
    for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<unsigned char>((first + i) & 0xFFu);
    const TicketKeys::Found found = parsed.keys->Find(name.data());
    if (found.key == nullptr) continue;
    // Keys turn up by rising first byte, not by place. For the list {0xA0, 3}, 3 is found first at
    // place 1, the vector grows to two, and 0xA0 fills place 0 later.
    if (firsts.size() <= found.place) firsts.resize(found.place + 1);
    firsts[found.place] = first;
  }
  return firsts;
}

TEST(TicketKeys, AcceptedFilesListTheirKeysInOrder) {
  struct Case {
    std::string content;
    std::vector<unsigned> firsts;
  };
  std::string eight;
  // Steps of 30 keep the names distinct, so no key is refused as a repeat.
  for (unsigned n = 0; n < kMaxTicketKeys; ++n) eight += KeyLine(n * 30) + "\n";
  const std::vector<Case> cases = {
      {KeyLine(0) + "\n", {0}},
      {KeyLine(1), {1}},  // no line end
      {"# issued 2027-01-02\n\n" + KeyLine(2) + "\r\n  \t\n# retired\n\t " + KeyLine(9) + " \r\n", {2, 9}},
      {Upper(KeyLine(0xA0)) + "\n" + KeyLine(3) + "\n", {0xA0, 3}},
      {eight, {0, 30, 60, 90, 120, 150, 180, 210}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const TicketKeysParsed parsed = ParseTicketKeys(c.content);
    ASSERT_TRUE(parsed.keys) << parsed.failure;
    EXPECT_EQ(parsed.failure, "");
    EXPECT_EQ(parsed.keys->Count(), c.firsts.size());
    EXPECT_EQ(FirstBytes(parsed), c.firsts);
  }
}

TEST(TicketKeys, TheEightyBytesAreNameHmacKeyAndAesKey) {
  const TicketKeysParsed parsed = ParseTicketKeys(KeyLine(0x10) + "\n");
  ASSERT_TRUE(parsed.keys);
  const TicketKey& key = parsed.keys->First();
  // The line starts at 0x10, so a value less 0x10 is its offset: name 0 to 15, HMAC key 16 to 47,
  // AES key 48 to 79.
  EXPECT_EQ(key.name.front(), 0x10);
  EXPECT_EQ(key.name.back(), 0x10 + 15);
  EXPECT_EQ(key.hmac.front(), 0x10 + 16);
  EXPECT_EQ(key.hmac.back(), 0x10 + 47);
  EXPECT_EQ(key.aes.front(), 0x10 + 48);
  EXPECT_EQ(key.aes.back(), 0x10 + 79);
  const unsigned char unknown[kTicketKeyNameBytes] = {};
  EXPECT_EQ(parsed.keys->Find(unknown).key, nullptr);
}

TEST(TicketKeys, RefusedFilesSayWhyWithoutShowingAKey) {
  const std::string key = KeyLine(0);
  std::string nine;
  // The <= makes one key more than the limit. Their names differ, so the count is the only ground
  // for refusal.
  for (unsigned n = 0; n <= kMaxTicketKeys; ++n) nine += KeyLine(n * 20) + "\n";
  std::string bad_digit = KeyLine(5);
  // Replacing a digit keeps the line at 160 characters, so the digit check is tested and not the
  // length check; the blank below does the same.
  bad_digit[100] = 'g';
  std::string inner_blank = KeyLine(5);
  inner_blank[80] = ' ';
  // Line numbers in the messages count blank and comment lines as well. The repeated name is the
  // first 32 digits, that is 16 bytes. The last content is 160 + 1 + 3936 = 4097 bytes, one over
  // the limit, though its surplus is only a comment.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "it holds no key"},
      {"# nothing yet\n\n \n", "it holds no key"},
      {key.substr(1) + "\n", "line 1 is not 160 hexadecimal digits"},
      {key + "0\n", "line 1 is not 160 hexadecimal digits"},
      {key + "\n" + bad_digit + "\n", "line 2 is not 160 hexadecimal digits"},
      {"\n" + inner_blank + "\n", "line 2 is not 160 hexadecimal digits"},
      {"0x" + key.substr(2) + "\n", "line 1 is not 160 hexadecimal digits"},
      {key + " # the newest\n", "line 1 is not 160 hexadecimal digits"},
      {nine, "it holds more than 8 keys"},
      // The same name with other keys: a ticket could reach only one of them.
      {key + "\n#\n" + key.substr(0, 32) + KeyLine(200).substr(32) + "\n", "line 3 repeats the key name of line 1"},
      {key + "\n" + std::string(kMaxTicketKeyFileBytes - key.size(), '#'), "it is longer than 4096 bytes"},
  };
  for (const auto& [content, failure] : cases) {
    SCOPED_TRACE(content);
    const TicketKeysParsed parsed = ParseTicketKeys(content);
    EXPECT_FALSE(parsed.keys);
    // Comparing the whole message also proves that no part of a key is quoted in it.
    EXPECT_EQ(parsed.failure, failure);
  }
  // Exactly the longest file is read.
  EXPECT_TRUE(ParseTicketKeys(key + "\n" + std::string(kMaxTicketKeyFileBytes - key.size() - 1, '#')).keys);
}

TEST(TicketKeys, FileReadingRefusesWhatOthersCanOpen) {
  const testing::Sandbox sandbox;
  const std::string path = sandbox.Path("run/keys").string();
  const std::string prefix = "the ticket key file " + path;
  sandbox.Write("run/keys", KeyLine(7) + "\n");

  // Group read access is accepted; only the bits for other accounts matter to this check.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  TicketKeysParsed parsed = ReadTicketKeyFile(path, true);
  ASSERT_TRUE(parsed.keys) << parsed.failure;
  EXPECT_EQ(FirstBytes(parsed), std::vector<unsigned>{7});

  // One mode lets others read, the other lets them write: either bit alone is enough for a
  // refusal.
  for (const mode_t mode : {0644, 0602}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    parsed = ReadTicketKeyFile(path, true);
    EXPECT_FALSE(parsed.keys);
    EXPECT_EQ(parsed.failure, prefix + " is open to every account (chmod o-rw " + path + ")");
    // The installation check judges the mode itself and reads on.
    EXPECT_TRUE(ReadTicketKeyFile(path, false).keys);
  }

  // Blank lines are allowed in a key file, so with mode 0600 only the length, 161 + 4096 bytes,
  // can be the reason.
  sandbox.Write("run/keys", KeyLine(7) + "\n" + std::string(kMaxTicketKeyFileBytes, '\n'));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  parsed = ReadTicketKeyFile(path, true);
  EXPECT_EQ(parsed.failure, prefix + " is not usable: it is longer than 4096 bytes");

  parsed = ReadTicketKeyFile(path + ".missing", true);
  EXPECT_EQ(parsed.failure, prefix + ".missing cannot be read: No such file or directory");

  // A FIFO would hold the session in open or read.
  const std::string fifo = sandbox.Path("run/fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nothing opens the FIFO for writing, so a reader that opened it in blocking mode would hang
  // this test instead of failing it.
  EXPECT_EQ(ReadTicketKeyFile(fifo, true).failure, "the ticket key file " + fifo + " is not a regular file");
}

}  // namespace
}  // namespace orvendal
