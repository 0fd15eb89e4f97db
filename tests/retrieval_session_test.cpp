#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "session/message_retrieval.h"
#include "support/login_transcript.h"
#include "support/mailbox_session.h"
#include "support/sandbox.h"

namespace orvendal::testing {
namespace {

constexpr std::string_view kRetrOk = "+OK Here comes your message...\r\n";
constexpr std::string_view kTopOk = "+OK Here is your stuff:\r\n";
constexpr std::string_view kOpenFailed = "-ERR [SYS/PERM] Unable to open the requested message!\r\n";

// Header, separator and three body lines; CR LF ends, dot lines, an inner CR
// and a last line without line end; a message without empty line.
const std::vector<std::string> kMessages = {
    "Subject: x\nFrom: y\n\nb1\nb2\nb3\n",
    "To: z\r\n\r\n.\r\n.sig\rnature\r\nlast line",
    "H: 1\nb\n",
};

// The lines must be passed as they go over the wire, with CR LF and doubled dots; only the status
// line and the final dot line are added.
std::string Retr(std::string_view lines) { return std::string(kRetrOk) + std::string(lines) + ".\r\n"; }
std::string Top(std::string_view lines) { return std::string(kTopOk) + std::string(lines) + ".\r\n"; }

// LF and CR LF both end a line, but a CR elsewhere is data, so ".sig", CR and "nature" form one
// line and get one extra dot. The unended last line is given a CR LF, without which the final dot
// would be joined to it.
TEST(Retrieval, RetrSendsEveryLineWithCrLfAndDotStuffing) {
  // STAT counts the bytes of the files, not those sent: 29 + 34 + 7 = 70, although message 1 goes
  // out as 35 bytes.
  ExpectMailboxTranscripts(kMessages, {
      {"LF line ends", "RETR 1\r\n", Retr("Subject: x\r\nFrom: y\r\n\r\nb1\r\nb2\r\nb3\r\n")},
      {"CR LF ends, dots, inner CR, no last line end", "RETR 2\r\n",
       Retr("To: z\r\n\r\n..\r\n..sig\rnature\r\nlast line\r\n")},
      {"the message stays unmarked", "RETR 1.4\r\nSTAT\r\n",
       Retr("Subject: x\r\nFrom: y\r\n\r\nb1\r\nb2\r\nb3\r\n") + "+OK 3 70\r\n"},
  });
}

// The empty line belongs to the header, so even TOP 1 0 sends it. The limit is cut and not
// rounded, so 2.9 gives two lines, and a limit beyond the body gives the whole body. A message
// without an empty line is all header, which no limit shortens.
TEST(Retrieval, TopSendsTheHeaderAndTheRequestedBodyLines) {
  const std::string header = "Subject: x\r\nFrom: y\r\n\r\n";
  ExpectMailboxTranscripts(kMessages, {
      {"TOP 1 0", "TOP 1 0\r\n", Top(header)},
      {"TOP 1 2", "TOP 1 2\r\n", Top(header + "b1\r\nb2\r\n")},
      {"TOP 1 2.9", "TOP 1 2.9\r\n", Top(header + "b1\r\nb2\r\n")},
      {"TOP 1 10", "TOP 1 10\r\n", Top(header + "b1\r\nb2\r\nb3\r\n")},
      {"TOP 1 abc is TOP 1 0", "TOP 1 abc\r\n", Top(header)},
      {"words after the limit", "TOP 1 1 extra words\r\n", Top(header + "b1\r\n")},
      {"dot lines count and are stuffed", "top 2 1\r\n", Top("To: z\r\n\r\n..\r\n")},
      {"no empty line: everything", "TOP 3 0\r\n", Top("H: 1\r\nb\r\n")},
  });
}

// TOP checks the number of arguments, then the message, then the limit: TOP 9 -1 is wrong in both
// and gets the message error. Two blanks leave an empty word between them, so "TOP  5" names no
// message and "RETR  1" has two arguments. The texts differ as well: TOP ends its message error
// with a full stop, RETR with an exclamation mark.
TEST(Retrieval, ChecksArgumentsInOrder) {
  ExpectMailboxTranscripts(kMessages, {
      {"TOP without limit", "TOP 1\r\nTOP\r\n", "-ERR Too few arguments!\r\n-ERR Too few arguments!\r\n"},
      {"TOP of no message, with a full stop", "TOP 9 5\r\nTOP  5\r\nTOP 9 -1\r\n",
       "-ERR No such message.\r\n-ERR No such message.\r\n-ERR No such message.\r\n"},
      {"TOP with a limit below 0 or not a number", "TOP 1 -1\r\nTOP 1 nan\r\n",
       "-ERR Invalid argument!\r\n-ERR Invalid argument!\r\n"},
      {"RETR with two words", "RETR 1 2\r\nRETR  1\r\n", "-ERR Too many arguments!\r\n-ERR Too many arguments!\r\n"},
      {"RETR alone", "RETR\r\n", "-ERR Missing argument!\r\n"},
      {"marked message", "DELE 1\r\nRETR 1\r\nTOP 1 0\r\nRETR 4\r\n",
       "+OK Message has been marked as deleted.\r\n-ERR No such message!\r\n-ERR No such message.\r\n"
       "-ERR No such message!\r\n"},
  });
}

TEST(Retrieval, LogsAtLevelTwo) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox, "LOGLEVEL=2\n");
  (void)WriteMessages(sandbox, kMessages);
  // The log shows the numbers as they were read, not as they are used: 1.4 stays although message
  // 1 is sent, and 2.90 becomes 2.9. The refused TOP 2 -1 leaves no line.
  const ServerRun run = RunServer(sandbox, std::string(kAlicePassLogin) + "RETR 1.4\r\nTOP 2 2.90\r\nTOP 2 -1\r\n");
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(sandbox.LogMessages(),
            (std::vector<std::string>{"Connection received.", std::string(kAliceLoginLog), "Retrieving message #1.4.",
                                      "Retrieving 2.9 body lines of message #2.", "Connection closed by the client."}));
}

TEST(Retrieval, AnswersOnlyTheOpenFailureForAFileRemovedAfterTheScan) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox);
  const std::vector<std::string> names = WriteMessages(sandbox, kMessages);
  ServerProcess server(sandbox);
  // The scan is done once the first transaction request is answered.
  server.Send(std::string(kAlicePassLogin) + "NOOP\r\n");
  ASSERT_TRUE(server.ReadUntil("+OK Yup, still here.\r\n").ends_with("+OK Yup, still here.\r\n"));
  std::filesystem::remove(sandbox.Path("mail/alice/new/" + names[0]));
  // The NOOP gives a fixed text to read up to and shows that the session survives both failures. A
  // +OK line sent ahead of the error, or a dot line after it, would fail the comparison.
  server.Send("RETR 1\r\nTOP 1 0\r\nNOOP\r\n");
  EXPECT_EQ(server.ReadUntil("+OK Yup, still here.\r\n"),
            std::string(kOpenFailed) + std::string(kOpenFailed) + "+OK Yup, still here.\r\n");
  const ServerRun run = server.Finish();
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.exit_status, 0);
  const std::string failure = "ERROR: Unable to open the mail/alice/new/" + names[0] + " file!";
  EXPECT_EQ(sandbox.LogMessages(),
            (std::vector<std::string>{"Connection received.", std::string(kAliceLoginLog), failure, failure,
                                      "Connection closed by the client."}));
}

// A message of many reads and many output pieces, lines of every length up
// to several blocks with both line ends and dot lines, arrives byte for byte
// twice in one session: nothing of the first answer is left in the output.
TEST(Retrieval, RetrSendsAMessageOfManyPiecesWholeEveryTime) {
  // file is what is stored, sent what must arrive. For i = 7 the line is a dot and seven times h,
  // ended by LF, and must arrive with two dots and CR LF. At i = 150 the length is back at 0 and
  // the line is empty.
  std::string file;
  std::string sent;
  for (int i = 0; file.size() < (2u << 20); ++i) {
    const std::string line = (i % 7 == 0 ? "." : "") + std::string(static_cast<std::size_t>(i % 150), 'a' + i % 26);
    file += line + (i % 3 == 0 ? "\r\n" : "\n");
    sent += (line.starts_with('.') ? "." : "") + line + "\r\n";
  }
  ExpectMailboxTranscripts({file, "small\n"}, {
      {"twice, then a small one", "RETR 1\r\nRETR 1\r\nRETR 2\r\n",
       Retr(sent) + Retr(sent) + Retr("small\r\n")},
  });
}

// A last line without line end, or ending in a lone CR, in a message that
// ends just below, at and just above the size of one read: a read that
// fills its buffer says nothing of the end, the next one does.
TEST(Retrieval, RetrEndsAnUnfinishedLastLineAtEveryReadBoundary) {
  std::vector<std::string> files;
  std::deque<std::string> labels;  // the transcripts point at them
  std::vector<MailboxTranscript> transcripts;
  for (const std::size_t size : {kMessageReadChunkSize - 1, kMessageReadChunkSize, kMessageReadChunkSize + 1}) {
    for (const char* last : {"x", "x\r"}) {
      const std::string tail = "\n" + std::string(last);
      std::string file(size - tail.size(), 'a');
      file += tail;
      files.push_back(file);
      const std::string number = std::to_string(files.size());
      labels.push_back("size " + std::to_string(size) + (last[1] == '\r' ? ", lone CR" : ""));
      transcripts.push_back({labels.back().c_str(), "RETR " + number + "\r\n",
                             Retr(std::string(size - tail.size(), 'a') + "\r\nx\r\n")});
    }
  }
  ExpectMailboxTranscripts(files, transcripts);
}

// A message of one long line without line end streams through in bounded
// memory: the server's peak resident size barely moves.
TEST(Retrieval, StreamsAHugeLineInBoundedMemory) {
  constexpr std::uintmax_t kLineLength = std::uintmax_t{64} << 20;
  constexpr long kAllowedGrowthKib = 4 * 1024;
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox);
  const std::vector<std::string> names = WriteMessages(sandbox, {"x"});
  // "x" and NUL bytes, sparse.
  std::filesystem::resize_file(sandbox.Path("mail/alice/new/" + names[0]), kLineLength);
  ServerProcess server(sandbox);
  server.Send(std::string(kAlicePassLogin) + "NOOP\r\n");
  ASSERT_TRUE(server.ReadUntil("+OK Yup, still here.\r\n").ends_with("+OK Yup, still here.\r\n"));
  const long before = PeakResidentKib(server.Pid());
  // A reading of 0 would make the growth computed below meaningless.
  ASSERT_GT(before, 0);

  server.Send("RETR 1\r\n");
  // The message is one x followed by NUL bytes, so the end mark cannot occur inside it and stop
  // the read early.
  const std::string response = server.ReadUntil("\r\n.\r\n", std::chrono::seconds(60));
  const long after = PeakResidentKib(server.Pid());
  EXPECT_LT(after - before, kAllowedGrowthKib) << "peak KiB before " << before << ", after " << after;
  // The 2 is the CR LF added to the unended line and the 3 is the final dot line, so 67108864 + 5
  // bytes follow the status line.
  ASSERT_EQ(response.size(), kRetrOk.size() + kLineLength + 2 + 3);
  EXPECT_TRUE(response.starts_with(std::string(kRetrOk) + "x"));
  // The search starts behind the x, so the first byte that is not NUL must be the added CR. A
  // missing or changed byte would move that position.
  EXPECT_EQ(response.find_first_not_of('\0', kRetrOk.size() + 1), kRetrOk.size() + kLineLength);
  EXPECT_TRUE(response.ends_with("\r\n.\r\n"));
  const ServerRun run = server.Finish();
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.exit_status, 0);
}

}  // namespace
}  // namespace orvendal::testing
