/*
 * Builds mailboxes from real files and checks the numbered table a scan makes of them. Scan opens
 * the folder and reads new/ afresh on each call, and its result is compared with what readdir
 * lists, since message numbers follow that order. The last test fills a table by hand to check
 * marking, which changes whether a message exists but not its number.
 */
#include "mailbox/message_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace orvendal {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

class MessageTableTest : public ::testing::Test {
 protected:
  MessageTableTest() {
    sandbox_.MakeMailbox("alice");
    settings_.log_file = sandbox_.Path(Sandbox::kLogFile).string();
    settings_.mail_dir = sandbox_.Path("mail/alice/").string();
  }

  void WriteMessage(std::string_view name, std::string_view content) const {
    sandbox_.Write("mail/alice/new/" + std::string(name), content);
  }
  [[nodiscard]] std::string NewFolder() const { return settings_.mail_dir + "new/"; }
  [[nodiscard]] MessageTable Scan() const { return ScanMailbox(MailboxFolder::Open(settings_.mail_dir), settings_); }

  // The names of new/ in the order the platform lists them.
  [[nodiscard]] std::vector<std::string> ListingOrder() const {
    // The raw listing, with "." and ".." and everything else in it. Tests filter it down to what
    // they expect, keeping the order, which is up to the file system and cannot be written down in
    // advance.
    std::vector<std::string> names;
    DIR* dir = ::opendir(NewFolder().c_str());
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
  }

  [[nodiscard]] static std::vector<std::string> Names(const MessageTable& table) {
    std::vector<std::string> names;
    // Message numbers start at 1 and go up to and including Count().
    for (std::int64_t n = 1; n <= table.Count(); ++n) names.emplace_back(table.FileName(n));
    return names;
  }

  Sandbox sandbox_;
  Settings settings_;
};

TEST_F(MessageTableTest, TakesRegularFilesInListingOrderAndLogsHiddenAndEmptyOnes) {
  WriteMessage("m1", "0123456789");
  WriteMessage(".m2", "12345");
  WriteMessage("m3", "");
  fs::create_directory(NewFolder() + "m4");
  WriteMessage("m5", "1234567");
  ASSERT_EQ(::mkfifo((NewFolder() + "fifo").c_str(), 0600), 0);
  // Links are judged by what they lead to: this one counts as a message with the 10 bytes of m1.
  // The links to a folder and to nothing are passed over without a log line, as are the folder and
  // the FIFO themselves.
  fs::create_symlink("m1", NewFolder() + "link-to-m1");
  fs::create_directory_symlink("../new/m4", NewFolder() + "link-to-m4");
  fs::create_symlink("gone", NewFolder() + "dangling");

  const MessageTable table = Scan();

  std::vector<std::string> expected;
  for (const std::string& name : ListingOrder()) {
    if (name == "m1" || name == "m5" || name == "link-to-m1") expected.push_back(name);
  }
  EXPECT_EQ(Names(table), expected);
  for (std::int64_t n = 1; n <= table.Count(); ++n) {
    EXPECT_EQ(table.Size(n), table.FileName(n) == "m5" ? 7 : 10) << table.FileName(n);
  }
  std::vector<std::string> log = sandbox_.LogMessages();
  // The two lines come in listing order, which varies, so they are sorted before the comparison.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{
                     "ERROR: Message " + NewFolder() + "m3 has a nul size! This message will be ignored.",
                     "Warning: Hidden message found: " + NewFolder() + ".m2! This message will be ignored.",
                 }));
}

TEST_F(MessageTableTest, MissingFolderGivesAnEmptyTableWithoutLogLine) {
  fs::remove_all(NewFolder());
  const MessageTable table = Scan();
  EXPECT_EQ(table.Count(), 0);
  EXPECT_EQ(LiveMessageCount(table), 0);
  EXPECT_FALSE(MessageExists(table, 1));
  EXPECT_TRUE(sandbox_.LogMessages().empty());
}

TEST_F(MessageTableTest, NamesKeepTheirBytes) {
  // A blank, a comma, a colon, bytes above 127 and the longest file name Linux allows, 255 bytes,
  // must all come through unchanged.
  const std::vector<std::string> names = {"with blank", "a,b:c", "caf\xC3\xA9", std::string(255, 'n')};
  for (const std::string& name : names) WriteMessage(name, "x");
  std::vector<std::string> scanned = Names(Scan());
  std::sort(scanned.begin(), scanned.end());
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(scanned, sorted);
}

TEST_F(MessageTableTest, ThousandsOfFilesAreNumberedInListingOrder) {
  constexpr int kFiles = 3000;
  // Sizes run from 1 to 50 and never reach 0, because an empty file would be left out of the
  // table. The size follows from the name: msg49 has 50 bytes and msg50 has 1.
  for (int i = 0; i < kFiles; ++i) WriteMessage("msg" + std::to_string(i), std::string(1 + i % 50, 'x'));
  const MessageTable table = Scan();
  std::vector<std::string> expected = ListingOrder();
  std::erase_if(expected, [](const std::string& name) { return name.starts_with('.'); });
  ASSERT_EQ(Names(table), expected);
  for (std::int64_t n = 1; n <= table.Count(); ++n) {
    // Cuts off "msg" to get the number back, so each size is checked against its own name and a
    // shift between the two would show.
    const int i = std::stoi(std::string(table.FileName(n).substr(3)));
    ASSERT_EQ(table.Size(n), 1 + i % 50);
  }
}

TEST_F(MessageTableTest, SizesBeyondTwoGibibytesAreExact) {
  // 3221225472 bytes, above the 2147483647 a signed 32-bit number can hold. The shift is done in
  // 64 bits, as it would overflow an int.
  constexpr std::int64_t kSize = std::int64_t{3} << 30;
  const std::string path = NewFolder() + "big";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kSize), 0);  // sparse: no blocks are written
  ::close(fd);
  const MessageTable table = Scan();
  ASSERT_EQ(table.Count(), 1);
  EXPECT_EQ(table.Size(1), kSize);
  EXPECT_TRUE(MessageExists(table, 1));
}

TEST(MessageTable, MarksChangeOnlyExistenceAndLiveCount) {
  MessageTable table;
  EXPECT_TRUE(table.Add("m1", 120));
  EXPECT_TRUE(table.Add("m2", 80));
  EXPECT_TRUE(table.Add("m3", 5));
  // A name one byte too long is refused and takes no number, so the count stays at 3.
  EXPECT_FALSE(table.Add(std::string(MessageTable::kMaxNameLength + 1, 'n'), 1));
  EXPECT_EQ(table.Count(), 3);
  for (const std::int64_t outside : {std::int64_t{0}, std::int64_t{4}, std::int64_t{-1},
                                     std::int64_t{std::numeric_limits<std::int32_t>::min()}}) {
    EXPECT_FALSE(MessageExists(table, outside)) << outside;
  }
  table.Mark(2);
  // A mark shows as a negative size, as the -80 below tells. Marking again must not flip the sign
  // back or lower the live count twice.
  table.Mark(2);
  EXPECT_FALSE(MessageExists(table, 2));
  EXPECT_TRUE(MessageExists(table, 3));
  EXPECT_EQ(table.Size(2), -80);
  EXPECT_EQ(LiveMessageCount(table), 2);
  EXPECT_EQ(table.FileName(3), "m3");
  table.UnmarkAll();
  EXPECT_TRUE(MessageExists(table, 2));
  EXPECT_EQ(table.Size(2), 80);
  EXPECT_EQ(LiveMessageCount(table), 3);
}

}  // namespace
}  // namespace orvendal
