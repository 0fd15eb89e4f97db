/*
 * Runs the real server process against a sandboxed mailbox and checks what the end of a session
 * does to marked messages: which files leave new/, which land in cur/, what the client is told,
 * what is logged and whether the lock goes away. The tests share the fixture's Quit, which plays
 * one whole session and gathers its results, with a hook for changing the mailbox between the
 * marks and the QUIT. Two tests start the server themselves, because one needs a symbolic link in
 * place before the login and the other an input that ends in its own way.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/login_transcript.h"
#include "support/mailbox_session.h"
#include "support/sandbox.h"

namespace orvendal::testing {
namespace {

constexpr std::string_view kMarked = "+OK Message has been marked as deleted.\r\n";
constexpr std::string_view kSeeYou = "+OK See you later!\r\n";
const std::vector<std::string> kMessages = {"one\n", "two\n", "three\n"};

// names[i] is the file that holds kMessages[i], so message number n of the session is names[n -
// 1].
struct UpdateRun {
  std::vector<std::string> names;
  std::string answers;  // after the login
  std::vector<std::string> log;
};

class UpdateTest : public ::testing::Test {
 protected:
  // Logs alice in over kMessages, sends the requests, lets the test change
  // the mailbox, then sends QUIT.
  UpdateRun Quit(std::string_view extra_config, std::string_view requests, const auto& meanwhile) {
    // The configuration and the messages must be in place before the server starts and alice logs
    // in.
    PrepareLoginSandbox(sandbox_, extra_config);
    UpdateRun result;
    result.names = WriteMessages(sandbox_, kMessages);
    ServerProcess server(sandbox_);
    // The NOOP is a barrier: once its answer has arrived, the requests before it have been served,
    // so the hook runs after the marks are set and before the QUIT triggers the update. Without it
    // the hook could race with the login or the DELE requests.
    server.Send(std::string(kAlicePassLogin) + std::string(requests) + "NOOP\r\n");
    (void)server.ReadUntil("+OK Yup, still here.\r\n");
    meanwhile(result.names);
    server.Send("QUIT\r\n");
    const ServerRun run = server.Finish();
    ExpectCleanExit(run);
    result.answers = AfterLogin(run.output);
    result.log = sandbox_.LogMessages();
    // Checked on each run through here, also when moves or removals failed or the hook took the
    // lock file away itself.
    EXPECT_FALSE(sandbox_.Exists("mail/alice/lockfile"));
    return result;
  }
  UpdateRun Quit(std::string_view extra_config, std::string_view requests) {
    return Quit(extra_config, requests, [](const std::vector<std::string>&) {});
  }

  [[nodiscard]] bool InNew(const std::string& name) const { return sandbox_.Exists("mail/alice/new/" + name); }
  [[nodiscard]] bool InCur(const std::string& name) const { return sandbox_.Exists("mail/alice/cur/" + name); }

  // Puts the three events of an ordinary session in front, so a test names only what the update
  // adds: Log({}) stands for exactly those three lines.
  static std::vector<std::string> Log(std::vector<std::string> events) {
    events.insert(events.begin(), {"Connection received.", std::string(kAliceLoginLog), "Quit command received."});
    return events;
  }

  // GoogleTest builds a new fixture for each test, so no mailbox or log carries over from one to
  // the next.
  Sandbox sandbox_;
};

TEST_F(UpdateTest, WithoutMarksTouchesNothing) {
  // RSET takes the mark back, so the QUIT finds nothing to delete: the farewell carries no count
  // and the log gets no line about deleted messages.
  const UpdateRun run = Quit("", "DELE 1\r\nRSET\r\n");
  EXPECT_EQ(run.answers, std::string(kMarked) + "+OK 3 messages in the queue.\r\n+OK Yup, still here.\r\n" +
                             std::string(kSeeYou));
  EXPECT_EQ(run.log, Log({}));
  for (std::size_t i = 0; i < kMessages.size(); ++i) {
    EXPECT_EQ(sandbox_.Read("mail/alice/new/" + run.names[i]), kMessages[i]);
  }
}

TEST_F(UpdateTest, RemovesTheMarkedMessages) {
  // Marking 3 before 1 shows that the numbers do not depend on the order of the marks; only
  // names[2] and names[0] go.
  const UpdateRun run = Quit("", "DELE 3\r\nDELE 1\r\n");
  EXPECT_EQ(run.answers, std::string(kMarked) + std::string(kMarked) +
                             "+OK Yup, still here.\r\n+OK 2 message(s) deleted in this session. See you later!\r\n");
  EXPECT_EQ(run.log, Log({"2 message(s) deleted."}));
  EXPECT_FALSE(InNew(run.names[0]));
  EXPECT_TRUE(InNew(run.names[1]));
  EXPECT_FALSE(InNew(run.names[2]));
  // Without KEEPMAILS a deleted message is removed outright and not moved to cur/.
  EXPECT_FALSE(InCur(run.names[0]));
}

TEST_F(UpdateTest, KeepMailsMovesThemIntoCurUnderTheSameName) {
  const UpdateRun run = Quit("KEEPMAILS=1\n", "DELE 2\r\n");
  EXPECT_TRUE(run.answers.ends_with("+OK 1 message(s) deleted in this session. See you later!\r\n"));
  EXPECT_EQ(run.log, Log({"1 message(s) deleted."}));
  EXPECT_FALSE(InNew(run.names[1]));
  EXPECT_EQ(sandbox_.Read("mail/alice/cur/" + run.names[1]), kMessages[1]);
  EXPECT_TRUE(InNew(run.names[0]));
  EXPECT_TRUE(InNew(run.names[2]));
}

// A message served through a link in new/ that leads to the file of the
// same name in cur/ already lies where the move puts it: the move must not
// put the link in the file's place (which would lose the message).
TEST_F(UpdateTest, KeepMailsKeepsTheFileThatALinkInNewLeadsTo) {
  PrepareLoginSandbox(sandbox_, "KEEPMAILS=1\n");
  sandbox_.Write("mail/alice/cur/1700000000.M1.kept", "kept\n");
  std::filesystem::create_symlink("../cur/1700000000.M1.kept", sandbox_.Path("mail/alice/new/1700000000.M1.kept"));
  ServerProcess server(sandbox_);
  server.Send(std::string(kAlicePassLogin) + "RETR 1\r\nDELE 1\r\nQUIT\r\n");
  const ServerRun run = server.Finish();
  ExpectCleanExit(run);
  EXPECT_EQ(AfterLogin(run.output), "+OK Here comes your message...\r\nkept\r\n.\r\n" + std::string(kMarked) +
                                        "+OK 1 message(s) deleted in this session. See you later!\r\n");
  // is_symlink looks at the link itself, so a link left behind would be noticed even if its target
  // were gone.
  EXPECT_FALSE(std::filesystem::is_symlink(sandbox_.Path("mail/alice/new/1700000000.M1.kept")));
  EXPECT_FALSE(InNew("1700000000.M1.kept"));
  // The link's target is relative: moved into cur/, it would name itself and lead to no message at
  // all.
  EXPECT_FALSE(std::filesystem::is_symlink(sandbox_.Path("mail/alice/cur/1700000000.M1.kept")));
  EXPECT_EQ(sandbox_.Read("mail/alice/cur/1700000000.M1.kept"), "kept\n");
  EXPECT_EQ(sandbox_.LogMessages(), Log({"1 message(s) deleted."}));
}

TEST_F(UpdateTest, FailedMovesAreLoggedInOrderAndNotCounted) {
  // With cur/ gone, both moves fail. The marks are set as 2, 1, yet the errors are expected as 1,
  // 2: the update goes by mailbox order.
  const UpdateRun run = Quit("KEEPMAILS=1\n", "DELE 2\r\nDELE 1\r\n", [&](const std::vector<std::string>&) {
    std::filesystem::remove_all(sandbox_.Path("mail/alice/cur"));
  });
  // Two marks and no successful move leave a count of zero, which gives the same farewell as a
  // session without marks.
  EXPECT_TRUE(run.answers.ends_with("+OK Yup, still here.\r\n" + std::string(kSeeYou)));
  const auto move_failed = [&](std::size_t i) {
    return "ERROR: Could not move mail/alice/new/" + run.names[i] + " to mail/alice/cur/" + run.names[i] + "!";
  };
  EXPECT_EQ(run.log, Log({move_failed(0), move_failed(1)}));
  EXPECT_TRUE(InNew(run.names[0]));
  EXPECT_TRUE(InNew(run.names[1]));
}

TEST_F(UpdateTest, AMessageRemovedByAnotherProgramIsLoggedAndNotCounted) {
  // The middle one of three marked files vanishes before the update. Its failure must not stop the
  // third removal, so 3 marks less 1 failure give the 2 in the farewell and in the log, after the
  // error.
  const UpdateRun run = Quit("", "DELE 1\r\nDELE 2\r\nDELE 3\r\n", [&](const std::vector<std::string>& names) {
    std::filesystem::remove(sandbox_.Path("mail/alice/new/" + names[1]));
  });
  EXPECT_TRUE(run.answers.ends_with("+OK 2 message(s) deleted in this session. See you later!\r\n"));
  EXPECT_EQ(run.log, Log({"ERROR: Could not remove mail/alice/new/" + run.names[1] + "!", "2 message(s) deleted."}));
  for (const std::string& name : run.names) EXPECT_FALSE(InNew(name));
}

TEST_F(UpdateTest, ALockRemovedByAnotherProgramIsLoggedAndTheFarewellStillSent) {
  // QUIT-LATER also shows that a command is matched whole: beginning with QUIT does not end the
  // session, as the NOOP after it is still answered.
  const UpdateRun run = Quit("", "QUIT-LATER\r\n", [&](const std::vector<std::string>&) {
    std::filesystem::remove(sandbox_.Path("mail/alice/lockfile"));
  });
  EXPECT_EQ(run.answers, "-ERR Unrecognised command!\r\n+OK Yup, still here.\r\n" + std::string(kSeeYou));
  EXPECT_EQ(run.log, Log({"ERROR: Unlocking the account alice failed!"}));
}

TEST_F(UpdateTest, EndOfInputUpdatesNothingButReleasesTheLock) {
  PrepareLoginSandbox(sandbox_);
  const std::vector<std::string> names = WriteMessages(sandbox_, kMessages);
  const ServerRun run = RunServer(sandbox_, std::string(kAlicePassLogin) + "DELE 1\r\nQUIT now");
  // The last request is taken, without its line end, and served.
  EXPECT_EQ(AfterLogin(run.output), std::string(kMarked) + "+OK 1 message(s) deleted in this session. See you later!\r\n");
  EXPECT_FALSE(InNew(names[0]));

  // A second sandbox, since the first one's mailbox and log already bear the traces of a finished
  // session.
  Sandbox dropped;
  PrepareLoginSandbox(dropped);
  const std::vector<std::string> kept = WriteMessages(dropped, kMessages);
  // Here the input ends with no QUIT at all: the mark is dropped and the message stays, but the
  // lock is still released.
  const ServerRun drop = RunServer(dropped, std::string(kAlicePassLogin) + "DELE 1\r\n");
  EXPECT_EQ(AfterLogin(drop.output), kMarked);
  EXPECT_EQ(drop.exit_status, 0);
  EXPECT_TRUE(dropped.Exists("mail/alice/new/" + kept[0]));
  EXPECT_FALSE(dropped.Exists("mail/alice/lockfile"));
  // Spelled out instead of built with Log, which would add the quit event that must be absent
  // here.
  EXPECT_EQ(dropped.LogMessages(), (std::vector<std::string>{"Connection received.", std::string(kAliceLoginLog),
                                                              "Connection closed by the client."}));
}

}  // namespace
}  // namespace orvendal::testing
