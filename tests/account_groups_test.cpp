/*
 * Checks how lines of the passwd and group files are parsed and how a uid's groups are put
 * together from both. Two table tests give single lines to ParsePasswdLine and GroupListing; the
 * third writes whole files into a sandbox and runs LookUpAccountGroups on them. Throughout,
 * nullopt means that there is no answer, which for the look-up differs from a shorter list of
 * groups.
 */
#include "mailbox/account_groups.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace orvendal {
namespace {

using testing::Sandbox;

TEST(AccountGroups, PasswdLines) {
  struct Case {
    std::string_view line;
    std::optional<std::string_view> name;  // nothing: not an entry
    uid_t uid = 0;
    gid_t gid = 0;
  };
  // 4294967294 is the highest id taken. 4294967296 is 2^32 and would turn into 0, the uid of root,
  // if it were cut to 32 bits instead of refused.
  const Case cases[] = {
      {"alice:x:1000:1001:Alice:/home/alice:/bin/sh", "alice", 1000, 1001},
      {"root:x:0:0::/root:/bin/sh", "root", 0, 0},
      {"big:x:4294967294:4294967294:::", "big", 4294967294U, 4294967294U},
      {"short:x:1000:1001", std::nullopt},  // cut off after the gid
      {"alice:x:1000:10a1:::", std::nullopt},
      {"alice:x:1000::::", std::nullopt},
      {"alice:x:+1000:1001:::", std::nullopt},
      {"alice:x: 1000:1001:::", std::nullopt},
      {"alice:x:4294967295:1001:::", std::nullopt},  // (uid_t)-1 is no id
      {"alice:x:4294967296:1001:::", std::nullopt},
      {":x:1000:1001:::", std::nullopt},
      {"#alice:x:1000:1001:::", std::nullopt},
      {"+alice::::::", std::nullopt},
      {"-bob::::::", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    const std::optional<PasswdEntry> entry = ParsePasswdLine(c.line);
    // ASSERT stops the test at the first mismatch, as the lines below read both the entry and
    // c.name.
    ASSERT_EQ(entry.has_value(), c.name.has_value());
    if (!entry) continue;
    EXPECT_EQ(entry->name, *c.name);
    EXPECT_EQ(entry->uid, c.uid);
    EXPECT_EQ(entry->gid, c.gid);
  }
}

TEST(AccountGroups, GroupLinesNameTheirMembers) {
  struct Case {
    std::string_view line;
    std::optional<gid_t> alices;  // the gid when the line lists alice
  };
  // A member has to match whole and in its case, so alicex, xalice and Alice do not count; an
  // empty password field does no harm.
  const Case cases[] = {
      {"staff:x:50:bob,alice,carol", 50},
      {"staff:x:50:alice", 50},
      {"staff::50:carol,alice", 50},
      {"staff:x:50:alicex,xalice,Alice", std::nullopt},
      {"staff:x:50:", std::nullopt},
      {"alice:x:51:", std::nullopt},  // a group of her name lists nobody
      {"staff:x:50", std::nullopt},
      {"staff:x:5z:alice", std::nullopt},
      {"staff:x::alice", std::nullopt},
      {"#staff:x:50:alice", std::nullopt},
      {"+staff:x:50:alice", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    EXPECT_EQ(GroupListing(c.line, "alice"), c.alices);
  }
}

// The first entry of the uid names the account; every group that lists
// that name counts, and anything that leaves the answer uncertain gives
// none.
TEST(AccountGroups, LookUpReadsBothFiles) {
  const Sandbox sandbox;
  const AccountFiles files{sandbox.Path("etc/passwd").string(), sandbox.Path("etc/group").string()};
  // alias shares uid 1000 but comes second, so neither its gid 1999 nor group 60 may turn up for
  // that uid.
  const std::string passwd = "root:x:0:0::/root:/bin/sh\r\nalice:x:1000:1000::/home/alice:/bin/sh\r\n"
                             "alias:x:1000:1999::/:/bin/sh\r\nbob:x:1001:1001:::\r\n";
  const std::string group = "alice:x:1000:\nstaff:x:50:bob,alice\naliases:x:60:alias\nwheel:x:10:alice\n";
  struct Case {
    const char* label;
    std::optional<std::string> passwd;  // nothing: no such file
    std::optional<std::string> group;
    uid_t uid;
    std::optional<std::vector<gid_t>> groups;
  };
  const std::string long_line(kAccountLineLimit + 1, 'x');
  // The primary gid comes first, then the groups in file order: 1000, 50, 10. An over-long line
  // matters where it could hide the answer, so before the entry or in the group file it gives
  // none. In the last case 9 characters before the filler and 6 after it make up the 15 taken off,
  // so the line is exactly kAccountLineLimit long.
  const Case cases[] = {
      {"the first entry of the uid", passwd, group, 1000, std::vector<gid_t>{1000, 50, 10}},
      {"another account", passwd, group, 1001, std::vector<gid_t>{1001, 50}},
      {"no entry for the uid", passwd, group, 1002, std::nullopt},
      {"no passwd file", std::nullopt, group, 1000, std::nullopt},
      {"no group file", passwd, std::nullopt, 1000, std::nullopt},
      {"an over-long passwd line before the entry", long_line + "\n" + passwd, group, 1000, std::nullopt},
      {"an over-long passwd line after the entry", passwd + long_line + "\n", group, 1000,
       std::vector<gid_t>{1000, 50, 10}},
      {"an over-long group line", passwd, group + long_line + "\n", 1000, std::nullopt},
      {"a line of the limit's length", passwd,
       group + "big:x:70:" + std::string(kAccountLineLimit - 15, 'x') + ",alice", 1000,
       std::vector<gid_t>{1000, 50, 10, 70}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Files of the case before must go, or a case without a file would read the old one.
    std::filesystem::remove(files.passwd);
    std::filesystem::remove(files.group);
    if (c.passwd) sandbox.Write("etc/passwd", *c.passwd);
    if (c.group) sandbox.Write("etc/group", *c.group);
    EXPECT_EQ(LookUpAccountGroups(files, c.uid), c.groups);
  }
  EXPECT_EQ(LookUpAccountGroups({}, 1000), std::nullopt) << "no account files";
}

}  // namespace
}  // namespace orvendal
