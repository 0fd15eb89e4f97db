#include "auth/user_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/line_reading.h"
#include "common/text_conversions.h"
#include "support/sandbox.h"

namespace orvendal {
namespace {

using testing::Sandbox;
using testing::Visible;
using Entries = std::vector<std::pair<std::string, std::string>>;

Entries EntriesOf(const UserTable& table) {
  Entries entries;
  for (const UserEntry& entry : table.entries) entries.emplace_back(entry.name, entry.password);
  return entries;
}

std::string ScanName(UserTableScan scan) {
  return scan == UserTableScan::kLines ? " (line by line)" : " (AVX2 blocks)";
}

// Each text with each scan the processor offers.
std::vector<std::pair<std::string, UserTableScan>> EachScanOf(std::span<const std::string> texts) {
  std::vector<std::pair<std::string, UserTableScan>> pairs;
  for (const UserTableScan scan : AvailableUserTableScans()) {
    for (const std::string& text : texts) pairs.emplace_back(text, scan);
  }
  return pairs;
}

Entries HashedOf(const UserEntries& entries) {
  Entries hashed;
  entries.ForEachHashed([&](const UserEntry entry) { hashed.emplace_back(entry.name, entry.password); });
  return hashed;
}

TEST(ParseUserTable, SplitsEntriesAtSingleBlanks) {
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    std::string content;
    Entries entries;
    int invalid;
  } cases[] = {
      {"alice secret\nbob hunter2\n", {{"alice", "secret"}, {"bob", "hunter2"}}, 0},
      {"alice secret\r\nbob hunter2\r\n", {{"alice", "secret"}, {"bob", "hunter2"}}, 0},
      {"alice secret", {{"alice", "secret"}}, 0},
      {"alice secret\r", {{"alice", "secret"}}, 0},
      {"alice se\rcret\n", {{"alice", "se\rcret"}}, 0},
      {"alice secret and more words\n", {{"alice", "secret"}}, 0},
      {"alice secret \n", {{"alice", "secret"}}, 0},
      {"al#ice p#ss\n", {{"al#ice", "p#ss"}}, 0},
      {"alice\tsecret x\n", {{"alice\tsecret", "x"}}, 0},
      // Comments and empty lines are skipped; only a first "#" makes one.
      {"# accounts\n\nalice secret\n\r\n#bob x\n", {{"alice", "secret"}}, 0},
      {"", {}, 0},
      {"\n\n# only comments\n", {}, 0},
      // An empty name or password is an invalid entry, counted and kept.
      {"alice  secret\n", {{"alice", ""}}, 1},
      {"alice\n", {{"alice", ""}}, 1},
      {"alice \n", {{"alice", ""}}, 1},
      {" alice secret\n", {{"", "alice"}}, 1},
      {" #alice secret\n", {{"", "#alice"}}, 1},
      {"alice\tsecret\n", {{"alice\tsecret", ""}}, 1},
      {"alice  secret\nbob\n carol x\ndave pw\n", {{"alice", ""}, {"bob", ""}, {"", "carol"}, {"dave", "pw"}}, 3},
      // A byte-order mark is part of the first line.
      {bom + "# accounts\n", {{bom + "#", "accounts"}}, 0},
      {bom + "#accounts\nalice secret\n", {{bom + "#accounts", ""}, {"alice", "secret"}}, 1},
      // Repeated names stay, in file order.
      {"alice one\nalice two\n", {{"alice", "one"}, {"alice", "two"}}, 0},
  };
  for (const UserTableScan scan : AvailableUserTableScans()) {
    for (const auto& c : cases) {
      const UserTableParse parse = ParseUserTable(c.content, scan);
      EXPECT_EQ(EntriesOf(parse.table), c.entries) << "file: " << Visible(c.content) << ScanName(scan);
      EXPECT_EQ(parse.invalid_entries, c.invalid) << "file: " << Visible(c.content) << ScanName(scan);
    }
  }
}

TEST(ParseUserTable, KeepsManyEntriesInOrder) {
  std::string content;
  Entries expected;
  for (int i = 1; i <= 1000; ++i) {
    content += "user" + std::to_string(i) + " pw" + std::to_string(i) + "\n";
    expected.emplace_back("user" + std::to_string(i), "pw" + std::to_string(i));
  }
  EXPECT_EQ(EntriesOf(ParseUserTable(content).table), expected);
}

// The parser walks the text in blocks of 64 bytes; it must split any text
// exactly as the plain line rule and field split do, wherever lines, blanks,
// CRs, comments and hashes fall against the block edges.
TEST(ParseUserTable, SplitsAnyTextLikeTheLineRule) {
  std::mt19937 random(20261222);
  constexpr std::string_view kPieces[] = {"a", "b", " ", "#", "\r", "\n", "\n", " ", " ", "{CRYPT}", "{CRYPT"};
  for (int round = 0; round < 3000; ++round) {
    std::string content;
    // Most texts span a few blocks; every tenth spans many and holds marks.
    for (std::size_t pieces = random() % (round % 10 == 0 ? 1500 : 120); pieces > 0; --pieces) {
      content += kPieces[random() % std::size(kPieces)];
    }
    Entries expected;
    Entries hashed;
    int invalid = 0;
    TextLines lines(content);
    while (!lines.AtEndOfFile()) {
      const std::string_view line = lines.ReadLine();
      if (line.empty() || line.front() == '#') continue;
      expected.emplace_back(NthField(line, 1, ' '), NthField(line, 2, ' '));
      if (expected.back().first.empty() || expected.back().second.empty()) ++invalid;
      if (expected.back().second.starts_with("{CRYPT}")) hashed.push_back(expected.back());
    }
    for (const UserTableScan scan : AvailableUserTableScans()) {
      const UserTableParse parse = ParseUserTable(content, scan);
      ASSERT_EQ(EntriesOf(parse.table), expected) << "file: " << Visible(content) << ScanName(scan);
      ASSERT_EQ(parse.invalid_entries, invalid) << "file: " << Visible(content) << ScanName(scan);
      ASSERT_EQ(HashedOf(parse.table.entries), hashed) << "file: " << Visible(content) << ScanName(scan);
      for (std::size_t index = 0; index < expected.size(); index += 7) {
        ASSERT_EQ(
            std::pair(std::string(parse.table.entries[index].name), std::string(parse.table.entries[index].password)),
            expected[index])
            << "entry " << index << " of file: " << Visible(content) << ScanName(scan);
      }
    }
  }
}

// The name search compares line starts instead of splitting entries; it
// must find what a walk over the split entries finds: the last entry whose
// first field is the name, by the line rule (CR before LF or at the end of
// the file dropped, any other CR kept).
// A table of many entries, so that marks, the walks between them and the
// name search's spans all come into play: repeated names far apart, names
// that are the start of others, comments, empty lines and CR LF between.
std::string ManyEntriesTable() {
  std::string content;
  for (int i = 0; i < 700; ++i) {
    content += "user" + std::to_string(i % 250) + " pw" + std::to_string(i) + (i % 7 == 0 ? "\r\n" : "\n");
    if (i % 90 == 5) content += "# user" + std::to_string(i) + " commented\n\n\r\n";
    if (i == 63 || i == 64 || i == 500) content += "alice at-" + std::to_string(i) + "\n";
  }
  return content + "al last";
}

TEST(UserEntries, LastNamedFindsWhatAWalkOverTheEntriesFinds) {
  const std::string contents[] = {
      ManyEntriesTable(),
      "alice one\nbob two\nalice three\n",
      "al short\nalice long\nalicea longer\n",
      "bob alice\nalice\n",
      "alice\r\nbob pw\r\nalice x\r\n",
      "alice\r pw\nalice\rx pw\nalice\r",
      "bob pw\nalice",
      "bob pw\nalice\r",
      "#alice pw\n alice pw\nalice  pw\n",
      "alice\tpw x\nalice\r\n",
  };
  const std::string names[] = {"alice", "al", "alicea", "bob", "alice\r", "alice\rx", "#alice", "pw",
                               "alice\tpw", "", "alice\nbob", "alice x", "user0", "user1", "user249", "user25",
                               "user", "pw5", "# user5"};
  for (const auto& [content, scan] : EachScanOf(contents)) {
    SCOPED_TRACE(ScanName(scan));
    const UserTableParse parse = ParseUserTable(content, scan);
    std::size_t index = 0;
    for (const UserEntry entry : parse.table.entries) {
      ASSERT_EQ(parse.table.entries[index].name, entry.name) << index;
      ASSERT_EQ(parse.table.entries[index].password, entry.password) << index;
      ++index;
    }
    ASSERT_EQ(index, parse.table.entries.size());
    for (const std::string& name : names) {
      std::optional<std::pair<std::string, std::string>> walked;
      for (const UserEntry& entry : parse.table.entries) {
        if (entry.name == name) walked.emplace(entry.name, entry.password);
      }
      const std::optional<UserEntry> found = parse.table.entries.LastNamed(name);
      ASSERT_EQ(found.has_value(), walked.has_value()) << "file: " << Visible(content) << " name: " << Visible(name);
      if (found) {
        EXPECT_EQ(std::pair(std::string(found->name), std::string(found->password)), *walked)
            << "file: " << Visible(content) << " name: " << Visible(name);
      }
    }
  }
}

// A mapped table rewritten in place after its scan: a mark may then point
// into the middle of a line, which is never taken for an entry.
TEST(UserEntries, LastNamedMatchesOnlyAtLineStarts) {
  const std::string text = "bob xalice pw\nalice real\n";
  const UserEntries entries(text, 2, {5}, {});
  EXPECT_EQ(entries.LastNamed("alice")->password, "real");
  const std::string only_mid_line = "bob xalice pw\n";
  EXPECT_FALSE(UserEntries(only_mid_line, 1, {5}, {}).LastNamed("alice").has_value());
}

TEST(UserEntries, AListOfEntriesKeepsItsOwnCopy) {
  std::string name = "carol";
  UserEntries entries{{"alice", "secret"}, {name, "pw"}, {"dave", "{CRYPT}$5$x"}};
  name = "changed";
  const UserEntries copy = entries;
  entries = UserEntries{};
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[1].name, "carol");
  EXPECT_EQ(copy.LastNamed("alice")->password, "secret");
  EXPECT_EQ(HashedOf(copy), (Entries{{"dave", "{CRYPT}$5$x"}}));
}

struct LoadCase {
  std::string name;
  std::optional<std::string> content;  // nothing: no file at all
  bool loads;
  std::vector<std::string> log;        // with "PATH" for the file's path
};

TEST(LoadUserTable, LogsEveryComplaintOnceWithThePath) {
  const std::string invalid = "An invalid entry has been found in the PATH file!";
  // Larger than the size from which a file is read into mapped memory.
  std::string large;
  for (int i = 0; large.size() <= FileBytes::kMappedFromSize; ++i) large += "user" + IntToText(i) + " pw\n";
  const LoadCase cases[] = {
      {"good", "alice secret\nbob pw\n", true, {}},
      {"missing", std::nullopt, false, {"ERROR! Loading PATH file failed!"}},
      {"empty", "", false, {"ERROR! No users found in the PATH file!"}},
      {"only comments", "# none\n\n#yet\n", false, {"ERROR! No users found in the PATH file!"}},
      {"three invalid among good", "alice secret\nbob  pw\ncarol\n dave x\nerin pw\n", false,
       {invalid, invalid, invalid}},
      {"only invalid", "alice\n", false, {invalid}},
      {"crlf like lf", "alice secret\r\nbob pw\r\n", true, {}},
      {"large", large + "alice secret", true, {}},
      {"large with complaints", "alice\n" + large + "bob\n", false, {invalid, invalid}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    if (c.content) sandbox.WriteUsers(*c.content);
    const std::string path = sandbox.Path("etc/orvendal.auth").string();
    Settings settings;
    settings.log_file = sandbox.Path(Sandbox::kLogFile).string();
    UserTable table;
    EXPECT_EQ(LoadUserTable(path, settings, table), c.loads);
    std::vector<std::string> expected_log;
    for (std::string line : c.log) expected_log.push_back(line.replace(line.find("PATH"), 4, path));
    EXPECT_EQ(sandbox.LogMessages(), expected_log);
    if (c.loads) {
      EXPECT_EQ(EntriesOf(table), EntriesOf(ParseUserTable(*c.content).table));
    }
  }
}

TEST(LoadUserTable, FailsQuietlyWithTheLogOff) {
  Sandbox sandbox;
  Settings settings;
  settings.log_level = 0;
  settings.log_file = sandbox.Path(Sandbox::kLogFile).string();
  UserTable table;
  EXPECT_FALSE(LoadUserTable(sandbox.Path("etc/orvendal.auth").string(), settings, table));
  EXPECT_FALSE(LoadUserTable(sandbox.Path("etc").string(), settings, table)) << "a folder is not a table";
  EXPECT_FALSE(sandbox.Exists(Sandbox::kLogFile));
}

}  // namespace
}  // namespace orvendal
