#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/login_transcript.h"
#include "support/mailbox_session.h"
#include "support/sandbox.h"

namespace orvendal::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOpenFailed = "-ERR [SYS/PERM] Unable to open the requested message!\r\n";
constexpr std::string_view kNoop = "+OK Yup, still here.\r\n";
const std::vector<std::string> kMessages = {"Subject: one\n\nfirst\n", "Subject: two\n\nsecond\n",
                                            "Subject: three\n\nthird\n", "Subject: four\n\nfourth\n",
                                            "Subject: five\n\nfifth\n"};

// No byte of the user table reaches the client.
void ExpectNoUserTable(std::string_view output) {
  EXPECT_EQ(output.find("hunter2"), std::string_view::npos) << Visible(output);
  EXPECT_EQ(output.find("alice secret"), std::string_view::npos) << Visible(output);
}

class MailboxAccessTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::string Absolute(std::string_view relative) const { return sandbox_.Path(relative).string(); }
  [[nodiscard]] std::string Alice(std::string_view name) const { return "mail/alice/new/" + std::string(name); }
  void Replace(std::string_view relative, const std::string& link_target) const {
    fs::remove(sandbox_.Path(relative));
    fs::create_symlink(link_target, sandbox_.Path(relative));
  }

  // Logs alice in, waits until the scan is done, lets the test change the
  // mailbox, sends the requests and ends the session; returns what was
  // answered after the first NOOP.
  std::string Session(std::string_view extra_config, std::string_view requests, const auto& meanwhile) {
    PrepareLoginSandbox(sandbox_, extra_config);
    names_ = WriteMessages(sandbox_, kMessages);
    before_scan_(names_);
    ServerProcess server(sandbox_);
    server.Send(std::string(kAlicePassLogin) + "NOOP\r\n");
    (void)server.ReadUntil(kNoop);
    meanwhile();
    server.Send(std::string(requests));
    const ServerRun run = server.Finish();
    ExpectCleanExit(run);
    ExpectNoUserTable(run.output);
    const std::string answers = AfterLogin(run.output);
    return answers.substr(std::min(answers.size(), kNoop.size()));
  }

  void SwapFoldersForLinksIntoBobsMailbox(bool keep_mails);

  Sandbox sandbox_;
  std::vector<std::string> names_;
  std::function<void(const std::vector<std::string>&)> before_scan_ = [](const std::vector<std::string>&) {};
};

// Links planted before the login, whether they lead out of the mailbox
// (absolute, relative, through /proc/self) or stay in it.
TEST_F(MailboxAccessTest, LinksOutOfTheMailboxAreLeftOutAndLinksInsideAreServed) {
  before_scan_ = [&](const std::vector<std::string>& names) {
    sandbox_.Write("mail/alice/cur/kept", "Subject: kept\n\nin cur\n");
    Replace(Alice(names[0]), Absolute("etc/orvendal.auth"));
    Replace(Alice(names[1]), "../../../etc/orvendal.auth");
    Replace(Alice(names[2]), "/proc/self/cwd/etc/orvendal.auth");
    Replace(Alice(names[3]), "../cur/kept");
  };
  const std::string answers = Session("", "STAT\r\nRETR 1\r\nRETR 2\r\nQUIT\r\n", [] {});
  // The two served messages are numbered in the order the folder lists them,
  // which after the replacements differs between file systems.
  const std::string kept = "+OK Here comes your message...\r\nSubject: kept\r\n\r\nin cur\r\n.\r\n";
  const std::string five = "+OK Here comes your message...\r\nSubject: five\r\n\r\nfifth\r\n.\r\n";
  EXPECT_TRUE(answers == "+OK 2 43\r\n" + kept + five + "+OK See you later!\r\n" ||
              answers == "+OK 2 43\r\n" + five + kept + "+OK See you later!\r\n")
      << Visible(answers);
  // The links out are logged in the order the folder lists them.
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    expected.push_back("ERROR: Message mail/alice/new/" + names_[i] + " has a nul size! This message will be ignored.");
  }
  std::sort(expected.begin(), expected.end());
  expected.insert(expected.begin(), {"Connection received.", std::string(kAliceLoginLog)});
  expected.push_back("Quit command received.");
  std::vector<std::string> log = sandbox_.LogMessages();
  if (log.size() == expected.size()) std::sort(log.begin() + 2, log.end() - 1);
  EXPECT_EQ(log, expected);
}

// alice keeps her mailbox in the server's group, as where it lies in her
// home. A hard link in new/ to the user table (640, root and the server's
// group) is not hers to read and is left out; a hard link to a file of a
// group her account is in is served.
TEST_F(MailboxAccessTest, AHardLinkIsServedOnlyWhenTheOwnersAccountMayReadIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
  constexpr uid_t kAlice = 4242;
  constexpr gid_t kMailers = 4250;
  constexpr gid_t kServiceGroup = 4300;
  PrepareLoginSandbox(sandbox_);
  sandbox_.Write("etc/passwd", "root:x:0:0::/root:/bin/sh\nalice:x:4242:4242::/home/alice:/bin/sh\n");
  sandbox_.Write("etc/group", "alice:x:4242:\nmailers:x:4250:alice\norvendal:x:4300:\n");
  const std::string listed = "Subject: listed\n\nfor a group of alice's\n";
  sandbox_.Write("outside/listed", listed);
  const auto own = [&](std::string_view relative, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::chown(Absolute(relative).c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(Absolute(relative).c_str(), mode), 0);
  };
  own("etc/orvendal.auth", 0, kServiceGroup, 0640);
  own("outside/listed", 0, kMailers, 0640);
  for (const char* folder : {"mail/alice", "mail/alice/new", "mail/alice/cur"}) {
    own(folder, kAlice, kServiceGroup, 0770);
  }
  fs::create_hard_link(Absolute("etc/orvendal.auth"), Absolute(Alice("table")));
  fs::create_hard_link(Absolute("outside/listed"), Absolute(Alice("listed")));

  const ServerRun run = RunServer(sandbox_, std::string(kAlicePassLogin) + "STAT\r\nRETR 1\r\nQUIT\r\n");
  ExpectCleanExit(run);
  ExpectNoUserTable(run.output);
  EXPECT_EQ(AfterLogin(run.output), "+OK 1 " + std::to_string(listed.size()) +
                                        "\r\n+OK Here comes your message...\r\nSubject: listed\r\n\r\n"
                                        "for a group of alice's\r\n.\r\n+OK See you later!\r\n");
  EXPECT_EQ(sandbox_.LogMessages(),
            (std::vector<std::string>{
                "Connection received.", std::string(kAliceLoginLog),
                "ERROR: Message mail/alice/new/table has a nul size! This message will be ignored.",
                "Quit command received."}));
}

// Messages swapped after the scan for a link out of the mailbox, a magic
// link, a link to a device, a FIFO or a folder are answered like files that
// cannot be opened.
TEST_F(MailboxAccessTest, WhatIsSwappedInAfterTheScanIsNeverSent) {
  const std::string answers =
      Session("", "RETR 1\r\nTOP 2 0\r\nRETR 3\r\nRETR 4\r\nRETR 5\r\nNOOP\r\n", [&] {
        Replace(Alice(names_[0]), Absolute("etc/orvendal.auth"));
        Replace(Alice(names_[1]), "/proc/self/cwd/etc/orvendal.auth");
        Replace(Alice(names_[2]), "/dev/zero");
        fs::remove(sandbox_.Path(Alice(names_[3])));
        ASSERT_EQ(::mkfifo(Absolute(Alice(names_[3])).c_str(), 0600), 0);
        fs::remove(sandbox_.Path(Alice(names_[4])));
        fs::create_directory(sandbox_.Path(Alice(names_[4])));
      });
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += kOpenFailed;
  EXPECT_EQ(answers, expected + std::string(kNoop));
  std::vector<std::string> log = {"Connection received.", std::string(kAliceLoginLog)};
  for (const std::string& name : names_) log.push_back("ERROR: Unable to open the mail/alice/new/" + name + " file!");
  log.push_back("Connection closed by the client.");
  EXPECT_EQ(sandbox_.LogMessages(), log);
}

// new/ and cur/ swapped for links into bob's mailbox after the login: alice's
// session reads and removes only her own messages through new/'s descriptor
// of the login; a move into a cur/ that is now a link fails like any failed
// move. Nothing of bob's is touched and no message of alice's is lost.
void MailboxAccessTest::SwapFoldersForLinksIntoBobsMailbox(bool keep_mails) {
  const std::string answers = Session(keep_mails ? "KEEPMAILS=1\n" : "", "RETR 1\r\nDELE 1\r\nQUIT\r\n", [&] {
    for (const std::string& name : names_) sandbox_.Write("mail/bob/new/" + name, "bob's own\n");
    fs::rename(sandbox_.Path("mail/alice/new"), sandbox_.Path("mail/alice/new.moved"));
    fs::rename(sandbox_.Path("mail/alice/cur"), sandbox_.Path("mail/alice/cur.moved"));
    fs::create_symlink("../bob/new", sandbox_.Path("mail/alice/new"));
    fs::create_symlink("../bob/new", sandbox_.Path("mail/alice/cur"));
  });
  EXPECT_EQ(answers, "+OK Here comes your message...\r\nSubject: one\r\n\r\nfirst\r\n.\r\n"
                     "+OK Message has been marked as deleted.\r\n" +
                         std::string(keep_mails ? "+OK See you later!\r\n"
                                                : "+OK 1 message(s) deleted in this session. See you later!\r\n"));
  std::vector<std::string> log = {"Connection received.", std::string(kAliceLoginLog), "Quit command received."};
  if (keep_mails) {
    log.push_back("ERROR: Could not move mail/alice/new/" + names_[0] + " to mail/alice/cur/" + names_[0] + "!");
  } else {
    log.push_back("1 message(s) deleted.");
  }
  EXPECT_EQ(sandbox_.LogMessages(), log);
  for (const std::string& name : names_) EXPECT_EQ(sandbox_.Read("mail/bob/new/" + name), "bob's own\n");
  EXPECT_EQ(sandbox_.Read("mail/alice/new.moved/" + names_[0]),
            keep_mails ? std::optional<std::string>(kMessages[0]) : std::nullopt);
  for (std::size_t i = 1; i < names_.size(); ++i) {
    EXPECT_EQ(sandbox_.Read("mail/alice/new.moved/" + names_[i]), kMessages[i]);
  }
  EXPECT_TRUE(fs::is_empty(sandbox_.Path("mail/alice/cur.moved")));
}

TEST_F(MailboxAccessTest, NewSwappedForALinkAfterTheScanRemovesOnlyAlicesMessage) {
  SwapFoldersForLinksIntoBobsMailbox(false);
}

TEST_F(MailboxAccessTest, CurSwappedForALinkAfterTheScanFailsTheMoveAndReplacesNothingOfBobs) {
  SwapFoldersForLinksIntoBobsMailbox(true);
}

TEST_F(MailboxAccessTest, ANewFolderThatIsALinkIsAnEmptyMailbox) {
  before_scan_ = [&](const std::vector<std::string>& names) {
    for (const std::string& name : names) sandbox_.Write("mail/bob/new/" + name, "bob's own\n");
    fs::rename(sandbox_.Path("mail/alice/new"), sandbox_.Path("mail/alice/new.real"));
    fs::create_symlink("../bob/new", sandbox_.Path("mail/alice/new"));
  };
  const std::string answers = Session("", "STAT\r\nLIST\r\nDELE 1\r\nQUIT\r\n", [] {});
  EXPECT_EQ(answers, "+OK 0 0\r\n+OK 0 message(s).\r\n.\r\n-ERR No such message!\r\n+OK See you later!\r\n");
  for (const std::string& name : names_) EXPECT_EQ(sandbox_.Read("mail/bob/new/" + name), "bob's own\n");
}

// A cur/ that is a link makes every move fail as a missing cur/ does: logged,
// not counted, the message stays in new/ and nothing of bob's is replaced.
TEST_F(MailboxAccessTest, ACurFolderThatIsALinkFailsEveryMove) {
  before_scan_ = [&](const std::vector<std::string>& names) {
    for (const std::string& name : names) sandbox_.Write("mail/bob/new/" + name, "bob's own\n");
    fs::remove_all(sandbox_.Path("mail/alice/cur"));
    fs::create_symlink("../bob/new", sandbox_.Path("mail/alice/cur"));
  };
  const std::string answers = Session("KEEPMAILS=1\n", "DELE 2\r\nQUIT\r\n", [] {});
  EXPECT_EQ(answers, "+OK Message has been marked as deleted.\r\n+OK See you later!\r\n");
  EXPECT_EQ(sandbox_.LogMessages(),
            (std::vector<std::string>{"Connection received.", std::string(kAliceLoginLog), "Quit command received.",
                                      "ERROR: Could not move mail/alice/new/" + names_[1] + " to mail/alice/cur/" +
                                          names_[1] + "!"}));
  for (std::size_t i = 0; i < names_.size(); ++i) {
    EXPECT_EQ(sandbox_.Read("mail/alice/new/" + names_[i]), kMessages[i]);
    EXPECT_EQ(sandbox_.Read("mail/bob/new/" + names_[i]), "bob's own\n");
  }
}

// The layout where users own their home folders (MAILDIR=home/$USER/Maildir/):
// alice puts a link to bob's mailbox in place of her own, relative or
// absolute, or her whole home folder is one. Her login is refused as for a
// missing mailbox, with a line that says why, and bob's mailbox is left as
// it was: not listed, nothing deleted, no lock left in it.
TEST(MailboxFolderLink, AMailboxFolderReachedThroughALinkIsRefusedLikeAMissingOne) {
  constexpr uid_t kAlice = 64001;
  constexpr uid_t kBob = 64002;
  const std::string bobs_message = "Subject: for bob\n\nbob's own\n";
  const struct {
    const char* label;
    const char* link;    // made in place of this, beneath home/
    bool absolute;       // the link names home/bob/... by its absolute path
    const char* target;  // beneath home/
  } cases[] = {
      {"relative link in place of the mailbox", "alice/Maildir", false, "../bob/Maildir"},
      {"absolute link in place of the mailbox", "alice/Maildir", true, "bob/Maildir"},
      {"home folder a link", "alice", false, "bob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sandbox;
    sandbox.WriteConfig("LOGFILE=log/orvendal.log\nMAILDIR=home/$USER/Maildir/\nLOGLEVEL=1\n");
    sandbox.WriteUsers(kLoginUsers);
    sandbox.Write("home/bob/Maildir/new/m1", bobs_message);
    fs::create_directories(sandbox.Path("home/bob/Maildir/cur"));
    fs::create_directories(sandbox.Path("home/alice/Maildir/new"));
    for (const char* path : {"home/bob", "home/bob/Maildir", "home/bob/Maildir/new", "home/bob/Maildir/cur",
                             "home/bob/Maildir/new/m1"}) {
      ASSERT_EQ(::chown(sandbox.Path(path).c_str(), kBob, kBob), 0);
    }
    ASSERT_EQ(::chmod(sandbox.Path("home/bob/Maildir/new/m1").c_str(), 0600), 0);
    ASSERT_EQ(::chown(sandbox.Path("home/alice").c_str(), kAlice, kAlice), 0);
    // What alice does in her own folder (or what a link of an administrator's
    // does beneath home/).
    const fs::path link = sandbox.Path("home/" + std::string(c.link));
    fs::rename(link, link.string() + ".real");
    const std::string target = c.absolute ? sandbox.Path("home/" + std::string(c.target)).string() : c.target;
    fs::create_symlink(target, link);

    const ServerRun run = RunServer(sandbox, std::string(kAlicePassLogin) + "STAT\r\nLIST\r\nDELE 1\r\nQUIT\r\n");
    ExpectCleanExit(run);
    EXPECT_EQ(AfterGreeting(run.output), "+OK Tell me more.\r\n-ERR [SYS/PERM] Unable to write a lock.\r\n");
    EXPECT_EQ(sandbox.LogMessages(),
              (std::vector<std::string>{
                  "Connection received.", std::string(kAliceLoginLog),
                  "ERROR: The mailbox folder home/alice/Maildir/ is reached through a symbolic link below home/! "
                  "It is not followed.",
                  "ERROR: Couldn't write a LOCK (home/alice/Maildir/lockfile)! Connection closed."}));
    EXPECT_EQ(sandbox.Read("home/bob/Maildir/new/m1"), bobs_message);
    EXPECT_FALSE(sandbox.Exists("home/bob/Maildir/lockfile"));
  }
  // The same layout without a link serves alice's own mailbox.
  Sandbox sandbox;
  sandbox.WriteConfig("LOGFILE=log/orvendal.log\nMAILDIR=home/$USER/Maildir/\nLOGLEVEL=1\n");
  sandbox.WriteUsers(kLoginUsers);
  sandbox.Write("home/alice/Maildir/new/m1", "Hi\r\n\r\n");
  const ServerRun run = RunServer(sandbox, std::string(kAlicePassLogin) + "STAT\r\nQUIT\r\n");
  ExpectCleanExit(run);
  EXPECT_EQ(AfterGreeting(run.output),
            "+OK Tell me more.\r\n" + std::string(kAuthPassed) + "+OK 1 6\r\n+OK See you later!\r\n");
  EXPECT_FALSE(sandbox.Exists("home/alice/Maildir/lockfile"));
}

}  // namespace
}  // namespace orvendal::testing
