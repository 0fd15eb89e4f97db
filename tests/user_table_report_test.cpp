/*
 * Checks the line-by-line classification of a user table in two ways: against the entries and
 * invalid count that ParseUserTable finds in the same text, and against fixed verdicts for one
 * small table.
 */
#include "auth/user_table_report.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/user_table.h"

namespace orvendal {
namespace {

using namespace std::string_literals;

// The classification's entries are the server parser's, in order, with the
// same count of invalid ones.
TEST(ClassifyUserTable, AgreesWithTheServersParser) {
  // The last table needs the s suffix: it keeps the bytes after the embedded NUL, where a plain
  // literal would end the string.
  const std::string tables[] = {
      "",
      "alice secret\n",
      "alice secret\r\nbob pw\r\n",
      "# comment\n\nalice secret extra words\n",
      "alice  secret\n",
      "alice\n",
      " alice secret\n",
      " #alice secret\n",
      "#alice secret\nalice secret \n",
      "\xEF\xBB\xBF# comment\n",
      "alice sec\rret\nbob pw\r",
      "carol first\ncarol second\nx y z\n",
      "a\tb c\n\0 x\n"s,
  };
  for (const std::string& content : tables) {
    const UserTableParse parse = ParseUserTable(content);
    const std::vector<UserLineVerdict> verdicts = ClassifyUserTable(content);
    std::vector<UserEntry> entries;  // views into verdicts
    int invalid = 0;
    for (const UserLineVerdict& verdict : verdicts) {
      // Skipped lines have no counterpart in the parsed table, while invalid ones do and must stay
      // in the comparison.
      if (verdict.use == UserLineUse::kSkipped) continue;
      entries.push_back({verdict.name, verdict.password});
      if (verdict.use == UserLineUse::kInvalid) ++invalid;
    }
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(entries.size(), parse.table.entries.size()) << content;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].name, parse.table.entries[i].name) << content;
      EXPECT_EQ(entries[i].password, parse.table.entries[i].password) << content;
    }
    EXPECT_EQ(invalid, parse.invalid_entries) << content;
  }
}

TEST(ClassifyUserTable, NumbersLinesAndKeepsTheIgnoredRest) {
  const std::vector<UserLineVerdict> verdicts = ClassifyUserTable("# c\nalice pw more words\n\nbob  pw\n");
  // The line feed at the end opens no fifth line.
  ASSERT_EQ(verdicts.size(), 4u);
  EXPECT_EQ(verdicts[0].use, UserLineUse::kSkipped);
  EXPECT_EQ(verdicts[1].use, UserLineUse::kEntry);
  // Numbers start at 1 and count skipped lines too.
  EXPECT_EQ(verdicts[1].line_number, 2);
  EXPECT_EQ(verdicts[1].ignored_rest, "more words");
  EXPECT_EQ(verdicts[2].use, UserLineUse::kSkipped);
  // In "bob  pw" the second blank ends an empty password, so the entry is invalid and "pw" is left
  // over as the ignored rest.
  EXPECT_EQ(verdicts[3].use, UserLineUse::kInvalid);
  EXPECT_EQ(verdicts[3].line_number, 4);
  EXPECT_EQ(verdicts[3].ignored_rest, "pw");
}

}  // namespace
}  // namespace orvendal
