#include "session/unique_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailbox/message_table.h"
#include "support/sandbox.h"

namespace orvendal {
namespace {

using testing::Visible;

std::vector<std::string> IdsOf(const MessageTable& table, const UniqueIds& ids) {
  std::vector<std::string> result;
  std::string buffer;
  for (std::int64_t number = 1; number <= table.Count(); ++number) result.emplace_back(ids.Of(table, number, buffer));
  return result;
}

// A name of 1 to 70 bytes from '!' to '~' is its own id; any other gets a
// full stop and its MD5 digest in hex (values from an independent MD5).
TEST(UniqueIds, OwnAndDerivedIds) {
  struct Case {
    std::string name;
    std::string id;
  };
  const Case cases[] = {
      {"1766000000.M1P2.host,S=6:2,", "1766000000.M1P2.host,S=6:2,"},
      {"!", "!"},
      {"~", "~"},
      {"!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", "!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"},
      {std::string(70, 's'), std::string(70, 's')},
      {std::string(71, 'x'), ".522966f2ff9ab1543c945d48ee25045b"},
      {"u1\r\n.\r\n+OK 99 99", ".6c343bb97ba8108ae5f0fba906f05e64"},
      {"with blank", ".d48de72fcbe3d334e9c4dbc96605293b"},
      {"tab\there", ".844fd4cec7535bdc04e9ba1226b7f358"},
      {"\xe9t\xe9", ".70b06e3087350c8c4fc3f13e741879f3"},
      {"del\x7f", ".338c482ea9380021306a830e0f0e2f5c"},
      {"nul-free\x01", ".fd61c55fd56950bf57a32639f76d114e"},
  };
  MessageTable table;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(Visible(c.name));
    EXPECT_EQ(IsOwnUniqueId(c.name), c.id == c.name);
    ASSERT_TRUE(table.Add(c.name, 1));
    expected.push_back(c.id);
    EXPECT_TRUE(IsOwnUniqueId(c.id)) << "every id keeps to the rules";
  }
  EXPECT_FALSE(IsOwnUniqueId(""));
  EXPECT_EQ(IdsOf(table, UniqueIds(table)), expected);
}

// Derived ids that coincide are told apart by the names' byte order, not
// by the listing's; a name listed twice keeps one id, and names that are
// their own ids are never touched.
TEST(UniqueIds, CoincidingDerivedIdsAreNumbered) {
  const auto everything_alike = [](std::string_view) { return std::string(".same"); };
  const auto by_first_byte = [](std::string_view name) { return std::string(".") + name.front(); };
  struct Case {
    const char* label;
    UniqueIds::DeriveId derive;
    std::vector<std::string> names;  // in listing order
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"all alike", everything_alike, {"c c", "own", "a a", "b b"},
       {".same-3", "own", ".same", ".same-2"}},
      {"in another listing order", everything_alike, {"b b", "a a", "own", "c c"},
       {".same-2", ".same", "own", ".same-3"}},
      {"a name listed twice", everything_alike, {"b b", "a a", "b b"}, {".same-2", ".same", ".same-2"}},
      {"two groups", by_first_byte, {"x 2", "y 1", "x 1", "y 2", "z"}, {".x-2", ".y", ".x", ".y-2", "z"}},
      {"no clash", by_first_byte, {"x 1", "y 1"}, {".x", ".y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MessageTable table;
    for (const std::string& name : c.names) ASSERT_TRUE(table.Add(name, 1));
    EXPECT_EQ(IdsOf(table, UniqueIds(table, c.derive)), c.ids);
  }
}

}  // namespace
}  // namespace orvendal
