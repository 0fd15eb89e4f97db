/*
 * Runs whole POP3 sessions against the sandbox server and compares its answers byte for byte once
 * the user is logged in. The table tests hand a mailbox and named request and answer pairs to
 * ExpectMailboxTranscripts. The later ones prepare a sandbox themselves, because they need a log
 * level, special file names or a huge file, and must put the mail in place before RunServer.
 * Requests are sent as one batch, so a surplus or missing answer line shifts all that follow and
 * shows up in the comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/login_transcript.h"
#include "support/mailbox_session.h"
#include "support/sandbox.h"

namespace orvendal::testing {
namespace {

// Two messages of 29 and 34 bytes.
constexpr std::string_view kFirst = "Subject: x\nFrom: y\n\nb1\nb2\nb3\n";
// Holds the awkward cases: a line of a single full stop, a line starting with one, a bare CR, and
// no final line end. Sizes are those of the stored bytes: kFirst counts 29 with its bare LFs,
// where CR LF ends would make 35.
constexpr std::string_view kSecond = "To: z\r\n\r\n.\r\n.sig\rnature\r\nlast line";
static_assert(kFirst.size() == 29 && kSecond.size() == 34);

const std::vector<std::string> kTwoMessages = {std::string(kFirst), std::string(kSecond)};

TEST(TransactionCommands, ListTheMailbox) {
  ExpectMailboxTranscripts(kTwoMessages, {
      {"STAT", "STAT\r\n", "+OK 2 63\r\n"},
      {"LIST", "LIST\r\n", "+OK 2 message(s).\r\n1 29\r\n2 34\r\n.\r\n"},
      {"UIDL", "UIDL\r\n", "+OK UIDL map follows...\r\n1 {1}\r\n2 {2}\r\n.\r\n"},
      {"words a command does not test", "STAT 9 9\r\nRSET now\r\nNOOP please\r\n",
       "+OK 2 63\r\n+OK 2 messages in the queue.\r\n+OK Yup, still here.\r\n"},
      {"lower case", "list\r\nuidl 2\r\n", "+OK 2 message(s).\r\n1 29\r\n2 34\r\n.\r\n+OK 2 {2}\r\n"},
  });
  // A listing of nothing still ends with its full stop line, or a client would wait for more.
  ExpectMailboxTranscripts({}, {
      {"empty mailbox", "STAT\r\nLIST\r\nUIDL\r\nRSET\r\n",
       "+OK 0 0\r\n+OK 0 message(s).\r\n.\r\n+OK UIDL map follows...\r\n.\r\n+OK 0 messages in the queue.\r\n"},
  });
}

// Halves go to the even neighbour: 1.5 and 2.5 both name message 2, while 1.4 names message 1. The
// echo is the number as parsed, not the client's spelling, so 01 and &H1 come back as 1. Text
// without a number counts as 0, which names no message.
TEST(TransactionCommands, EchoTheClientsNumberButUseTheRoundedOne) {
  ExpectMailboxTranscripts(kTwoMessages, {
      {"fractions", "LIST 1.4\r\nLIST 2.5\r\nLIST 1.5\r\nUIDL 1.4\r\n",
       "+OK 1.4 29\r\n+OK 2.5 34\r\n+OK 1.5 34\r\n+OK 1.4 {1}\r\n"},
      {"other spellings of 1", "LIST 01\r\nLIST 1abc\r\nLIST 1e0\r\nLIST &H1\r\n",
       "+OK 1 29\r\n+OK 1 29\r\n+OK 1 29\r\n+OK 1 29\r\n"},
      {"numbers that name no message", "LIST abc\r\nLIST 0\r\nLIST -1\r\nLIST 3\r\nLIST 99999999999\r\nUIDL 3\r\n",
       "-ERR No such message!\r\n-ERR No such message!\r\n-ERR No such message!\r\n-ERR No such message!\r\n"
       "-ERR No such message!\r\n-ERR No such message!\r\n"},
  });
}

// Each blank separates, so words can be empty. In "LIST  1" word one is empty and word two is 1,
// hence too many arguments. In "LIST 1  2" word two is empty and the 2 is word three, which is not
// tested. "DELE x 2" shows that the count is judged before the number.
TEST(TransactionCommands, TestWordTwoBeforeWordOne) {
  ExpectMailboxTranscripts(kTwoMessages, {
      {"LIST, two blanks, 1", "LIST  1\r\n", "-ERR Too many arguments!\r\n"},
      {"LIST 1 and a blank", "LIST 1 \r\n", "+OK 1 29\r\n"},
      {"LIST 1, two blanks, 2", "LIST 1  2\r\n", "+OK 1 29\r\n"},
      {"UIDL with two words", "UIDL 1 2\r\n", "-ERR Too many arguments!\r\n"},
      {"DELE alone", "DELE\r\n", "-ERR Missing argument!\r\n"},
      {"DELE with two words", "DELE 1 2\r\nDELE x 2\r\n", "-ERR Too many arguments!\r\n-ERR Too many arguments!\r\n"},
      {"DELE of no message", "DELE 3\r\nDELE 0\r\n", "-ERR No such message!\r\n-ERR No such message!\r\n"},
  });
}

// Marking does not renumber: after DELE 1 the other message is still number 2, while STAT and the
// LIST heading count only what is left, 1 message of 34 bytes. A marked message answers like one
// that does not exist, to a second DELE too.
TEST(TransactionCommands, DeleMarksAndRsetUnmarks) {
  ExpectMailboxTranscripts(kTwoMessages, {
      {"after DELE 1",
       "DELE 1\r\nSTAT\r\nLIST\r\nLIST 1\r\nUIDL 1\r\nDELE 1\r\nUIDL\r\nLIST 2\r\n",
       "+OK Message has been marked as deleted.\r\n+OK 1 34\r\n+OK 1 message(s).\r\n2 34\r\n.\r\n"
       "-ERR No such message!\r\n-ERR No such message!\r\n-ERR No such message!\r\n"
       "+OK UIDL map follows...\r\n2 {2}\r\n.\r\n+OK 2 34\r\n"},
      {"RSET brings every message back", "DELE 1\r\nDELE 2\r\nSTAT\r\nRSET\r\nSTAT\r\nLIST 1\r\n",
       "+OK Message has been marked as deleted.\r\n+OK Message has been marked as deleted.\r\n+OK 0 0\r\n"
       "+OK 2 messages in the queue.\r\n+OK 2 63\r\n+OK 1 29\r\n"},
  });
}

// Six requests, six refusals: the empty line, the leading blank and the trailing tab each make an
// unknown command, since a tab does not end the command word.
TEST(TransactionCommands, AnswerTheRest) {
  ExpectMailboxTranscripts(kTwoMessages, {
      {"CAPA after login", "CAPA\r\n",
       "+OK Capability list follows:\r\nTOP\r\nUIDL\r\nAUTH-RESP-CODE\r\nIMPLEMENTATION Orvendal v0.51\r\n.\r\n"},
      {"LAST", "LAST\r\n", "-ERR The LAST command is obsolete. Go get a modern POP3 client!\r\n"},
      {"login commands and other words", "USER bob\r\nPASS secret\r\nAUTH PLAIN\r\n\r\n STAT\r\nSTAT\t\r\n",
       "-ERR Unrecognised command!\r\n-ERR Unrecognised command!\r\n-ERR Unrecognised command!\r\n"
       "-ERR Unrecognised command!\r\n-ERR Unrecognised command!\r\n-ERR Unrecognised command!\r\n"},
  });
}

TEST(TransactionCommands, LogTheirDetailsAtLevelTwo) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox, "LOGLEVEL=2\n");
  (void)WriteMessages(sandbox, kTwoMessages);
  // The log shows the number as parsed: "LIST abc" is logged as message 0 and "DELE 1e0" as #1.
  // The refused second DELE, UIDL and NOOP leave no line. There is no QUIT, so the session ends
  // with the input and the last line says the client closed it.
  const ServerRun run = RunServer(
      sandbox, std::string(kAlicePassLogin) + "STAT\r\nLIST\r\nLIST 1.4\r\nLIST abc\r\nDELE 1e0\r\nDELE 1\r\nUIDL\r\n"
                                              "RSET\r\nNOOP\r\n");
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(sandbox.LogMessages(),
            (std::vector<std::string>{
                "Connection received.", std::string(kAliceLoginLog),
                "STAT command received. 2 messages reported to be in queue (63 bytes).",
                "LIST command received. 2 messages listed.", "LIST command received for message 1.4.",
                "LIST command received for message 0.", "Marking message #1 as deleted.",
                "Reseting mailbox' state.", "Connection closed by the client."}));
}

// Names that cannot be unique ids (a line end, a blank, a byte above 0x7E,
// more than 70 bytes) get a full stop and the MD5 digest of the name: a name
// with CR LF no longer ends the listing early or forges the next answer.
// Names that can are sent as they are.
TEST(TransactionCommands, UidlGivesNamesThatCannotBeIdsADerivedId) {
  const std::string hostile = "u1\r\n.\r\n+OK 99 99";
  // 70 bytes is the longest name sent unchanged and 71 the shortest that is replaced. A derived id
  // has 33 characters, a full stop and 32 digits, so it keeps within the limit itself.
  const std::string seventy(70, 's');
  const std::string seventy_one(71, 'x');
  const std::vector<std::pair<std::string, std::string>> ids = {
      {hostile, ".6c343bb97ba8108ae5f0fba906f05e64"},
      {seventy, seventy},
      {seventy_one, ".522966f2ff9ab1543c945d48ee25045b"},
      {"with blank", ".d48de72fcbe3d334e9c4dbc96605293b"},
      {"\xe9t\xe9", ".70b06e3087350c8c4fc3f13e741879f3"},
      {"1766000000.M1P2.host,S=6:2,", "1766000000.M1P2.host,S=6:2,"},
  };
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox);
  for (const auto& [name, id] : ids) sandbox.Write("mail/alice/new/" + name, "Hi\r\n\r\n");
  // Message numbers follow the folder's listing order.
  std::vector<std::string> listed;
  // The iterator's order is unspecified, so it is read here before the server runs and not assumed
  // to be the order of writing.
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.Path("mail/alice/new"))) {
    listed.push_back(entry.path().filename().string());
  }
  // Without this a file that was not created would only shorten the expected listing, and its name
  // would go untested.
  ASSERT_EQ(listed.size(), ids.size());
  std::string requests = "UIDL\r\n";
  std::string listing = "+OK UIDL map follows...\r\n";
  std::string singles;
  // Builds the requests and both expected texts in step, so that the full listing and each single
  // UIDL must give the same id for a number.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto id = std::find_if(ids.begin(), ids.end(), [&](const auto& row) { return row.first == listed[i]; });
    ASSERT_NE(id, ids.end()) << Visible(listed[i]);
    const std::string number = std::to_string(i + 1);
    listing += number + " " + id->second + "\r\n";
    requests += "UIDL " + number + "\r\n";
    singles += "+OK " + number + " " + id->second + "\r\n";
  }
  // The closing NOOP shows that the answers are still in step with the requests after the last id.
  const ServerRun run = RunServer(sandbox, std::string(kAlicePassLogin) + requests + "NOOP\r\n");
  ExpectCleanExit(run);
  EXPECT_EQ(AfterLogin(run.output), listing + ".\r\n" + singles + "+OK Yup, still here.\r\n");
}

// The hostile name alone, the transcript a client reads.
TEST(TransactionCommands, UidlOfANameWithLineEndsForgesNoAnswer) {
  // With a single message the number is known to be 1, so the expected text can be written out in
  // full. The id matches the one in the test above because it derives from the name alone.
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox);
  sandbox.Write("mail/alice/new/u1\r\n.\r\n+OK 99 99", "Hi\r\n\r\n");
  const ServerRun run = RunServer(sandbox, std::string(kAlicePassLogin) + "UIDL\r\nNOOP\r\n");
  ExpectCleanExit(run);
  EXPECT_EQ(AfterLogin(run.output),
            "+OK UIDL map follows...\r\n1 .6c343bb97ba8108ae5f0fba906f05e64\r\n.\r\n+OK Yup, still here.\r\n");
}

// Sizes beyond 32 bits: listed exactly and added up in 64 bits.
TEST(TransactionCommands, ListsAThreeGibibyteMessageWithItsExactSize) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox);
  // Relies on the names coming back in message number order, so that names[1] is message 2.
  const std::vector<std::string> names = WriteMessages(sandbox, {"small", "x"});
  // The shift is done in uintmax_t because 3 << 30 overflows an int. The result, 3221225472, is
  // above 2147483647, the largest signed 32-bit value; with the 5 bytes of the first message STAT
  // must say 3221225477.
  std::filesystem::resize_file(sandbox.Path("mail/alice/new/" + names[1]), std::uintmax_t{3} << 30);  // sparse
  const ServerRun run = RunServer(sandbox, std::string(kAlicePassLogin) + "STAT\r\nLIST\r\nLIST 2\r\n");
  EXPECT_EQ(AfterLogin(run.output),
            "+OK 2 3221225477\r\n+OK 2 message(s).\r\n1 5\r\n2 3221225472\r\n.\r\n+OK 2 3221225472\r\n");
  EXPECT_EQ(run.errors, "");
}

}  // namespace
}  // namespace orvendal::testing
