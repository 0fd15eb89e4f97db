/*
 * Plays whole client sessions against the server and compares its answers and log lines once
 * repeated login failures have led the client into an empty decoy mailbox. Failed attempts are
 * kept as building blocks of input, answers and log line, which TrapTranscript joins into the
 * transcript expected for a given FAKEBOXTRAP value. Other tests write their transcripts out by
 * hand, or run the server in a sandbox of their own to look at files and elapsed time. At the trap
 * the client sees a +OK where the -ERR would have stood, and only the log tells the two apart.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "auth/base64.h"
#include "session/capabilities.h"
#include "support/login_transcript.h"
#include "support/sandbox.h"

namespace orvendal::testing {
namespace {

using namespace std::string_literals;

// The log texts here have no line end, while the answers sent to the client include their CRLF.
const std::string kRedirected = "The brute-forcer has been redirected into the fake mailbox.";
const std::string kDecoyQuit = "Quit command received. Connection closed.";
const std::string kPassFailed = "Clear-text auth failed for user alice.";
const std::string kNoSuchMessage = "-ERR No such message.\r\n";
const std::string kUnrecognised = "-ERR Unrecognised command!\r\n";
const std::string kSeeYou = "+OK See you later!\r\n";

// One failed attempt of each method, with its answers and its log line.
struct FailedAttempt {
  std::string input;
  std::string answers_before_verdict;  // what comes before the -ERR or the decoy's +OK
  std::string log;
};

// This copies kPassFailed during start-up, so it must stay below that constant: strings in one
// source file are initialised in the order of their definitions.
const FailedAttempt kFailedPass{"USER alice\r\nPASS wrong\r\n", "+OK Tell me more.\r\n", kPassFailed};
const FailedAttempt kFailedApop{"APOP alice 0123456789abcdef0123456789abcdef\r\n", "",
                                "APOP auth failed for user alice."};
// The log line of a failed PLAIN attempt has empty parentheses, whereas that of LOGIN below names
// the user.
const FailedAttempt kFailedPlain{"AUTH PLAIN " + Base64Encode("alice\0alice\0wrong"s) + "\r\n", "",
                                 "AUTH/PLAIN auth failed ()."};
const FailedAttempt kFailedLogin{"AUTH LOGIN\r\nYWxpY2U=\r\nd3Jvbmc=\r\n", "+ TG9naW46\r\n+ UGFzc3dvcmQ6\r\n",
                                 "AUTH/LOGIN auth failed (alice)."};

// The attempts in order; the trap_at-th failure (1-based) enters the decoy
// mailbox, which then gets QUIT. trap_at 0: no failure does.
Transcript TrapTranscript(const char* label, std::string_view config, const std::vector<FailedAttempt>& attempts,
                          std::size_t trap_at) {
  // Input and answers start empty and grow together with the attempts; the log already holds the
  // line for the connection.
  Transcript t{label, config, "", "", {kConnectedLog}};
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    t.input += attempts[i].input;
    t.answers += attempts[i].answers_before_verdict;
    t.log.push_back(attempts[i].log);
    // With trap_at 2 and the attempts PASS and LOGIN, i = 0 adds a plain failure, and i = 1
    // matches and adds the decoy's greeting instead. The failure's own log line still comes first.
    // Since i + 1 is at least 1, a trap_at of 0 never matches.
    if (i + 1 == trap_at) {
      t.input += "QUIT\r\n";
      t.answers += std::string(kDecoyEntered) + kSeeYou;
      t.log.push_back(kRedirected);
      t.log.push_back(kDecoyQuit);
      // Returns before kClosedLog is added, because QUIT leaves its own closing line. Sessions
      // that reach the end of the loop send no QUIT and are logged as closed.
      return t;
    }
    t.answers += kAuthFailed;
  }
  t.log.push_back(kClosedLog);
  return t;
}

// The limit is a total over all methods, not one for each: a PASS and a LOGIN failure together
// reach 2. Zero and negative values switch the trap off, and 5 is one more than the four attempts
// made.
TEST(FakeBoxTrap, CountsFailuresOfEveryMethodTogether) {
  const std::vector<FailedAttempt> all = {kFailedPass, kFailedApop, kFailedPlain, kFailedLogin};
  ExpectTranscripts({
      TrapTranscript("trap 1: PASS", "FAKEBOXTRAP=1\n", {kFailedPass}, 1),
      TrapTranscript("trap 1: APOP", "FAKEBOXTRAP=1\n", {kFailedApop}, 1),
      TrapTranscript("trap 1: AUTH PLAIN", "FAKEBOXTRAP=1\n", {kFailedPlain}, 1),
      TrapTranscript("trap 1: AUTH LOGIN", "FAKEBOXTRAP=1\n", {kFailedLogin}, 1),
      TrapTranscript("trap 2: PASS then LOGIN", "FAKEBOXTRAP=2\n", {kFailedPass, kFailedLogin}, 2),
      TrapTranscript("trap 3: two PASS, one APOP", "FAKEBOXTRAP=3\n", {kFailedPass, kFailedPass, kFailedApop}, 3),
      TrapTranscript("trap 4: every method", "FAKEBOXTRAP=4\n", all, 4),
      TrapTranscript("trap 0: never", "FAKEBOXTRAP=0\n", all, 0),
      TrapTranscript("trap -1: never", "FAKEBOXTRAP=-1\n", all, 0),
      TrapTranscript("trap 5: not reached", "FAKEBOXTRAP=5\n", all, 0),
  });
}

TEST(FakeBoxTrap, OnlyFailedCredentialsCount) {
  // Argument errors, unknown words, the mechanism list, an unknown mechanism
  // and a successful USER between two failures do not count.
  const std::string harmless =
      "USER\r\nNOOP\r\nAUTH\r\nAUTH CRAM-MD5\r\nAPOP alice\r\nUSER alice\r\nPASS\r\nPASS a b\r\n";
  const std::string harmless_answers =
      "-ERR Missing argument!\r\n-ERR Nope, that doesn't work.\r\n+OK Supported methods:\r\nLOGIN\r\nPLAIN\r\n.\r\n"
      "-ERR Such SASL method is not supported.\r\n-ERR Missing argument!\r\n+OK Tell me more.\r\n"
      "-ERR Missing argument!\r\n-ERR Too many arguments!\r\n";
  // The APOP failure is the first and the final "PASS wrong" the second, so the trap springs there
  // only if none of the eight requests between them counted. That last PASS also shows that the
  // two malformed ones before it did not clear the name given by USER.
  ExpectTranscripts({
      {"trap 2", "FAKEBOXTRAP=2\n", kFailedApop.input + harmless + "PASS wrong\r\nQUIT\r\n",
       std::string(kAuthFailed) + harmless_answers + std::string(kDecoyEntered) + kSeeYou,
       {kConnectedLog, kFailedApop.log, kPassFailed, kRedirected, kDecoyQuit}},
  });
}

// Arguments and letter case make no difference in the decoy: "stat 1 2" is answered like STAT.
// Login commands and an empty line are unrecognised, and UIDL without an argument gets the same
// error as with one. The STAT after quit must stay unanswered.
TEST(DecoyMailbox, AnswersByTheCommandWordAlone) {
  const std::string every_command =
      "STAT\r\nstat 1 2\r\nLIST\r\nLIST 1\r\nTOP 1 1\r\nUIDL\r\nUIDL 1\r\nRETR 1\r\nDELE 1\r\nRSET\r\nNOOP\r\n"
      "LAST\r\nUSER alice\r\nPASS secret\r\nAPOP alice x\r\nAUTH PLAIN\r\n\r\nCAPA x\r\nquit\r\nSTAT\r\n";
  const std::string answers =
      "+OK 0 0\r\n+OK 0 0\r\n+OK 0 messages.\r\n.\r\n+OK 0 messages.\r\n.\r\n" + kNoSuchMessage + kNoSuchMessage +
      kNoSuchMessage + kNoSuchMessage + kNoSuchMessage + "+OK State reset done.\r\n+OK Yup, still here.\r\n" +
      "-ERR The LAST command is obsolete. Go get a modern POP3 client!\r\n" + kUnrecognised + kUnrecognised +
      kUnrecognised + kUnrecognised + kUnrecognised + CapabilityResponse(SessionState::kAuthenticated) + kSeeYou;
  // Makes sure that the expected CAPA answer is the one for a logged-in client, which no longer
  // offers USER.
  ASSERT_EQ(CapabilityResponse(SessionState::kAuthenticated).find("USER\r\n"), std::string::npos);
  // In the first row "PASS wrong again" has too many arguments and does not count, so the PASS
  // after it is the second failure. The other rows end the decoy without QUIT: at the end of
  // input, and at a 2000-byte request, after which neither that request nor the NOOP is answered.
  ExpectTranscripts({
      {"every command, FAKEBOXTRAP 2", "FAKEBOXTRAP=2\n",
       "USER alice\r\nPASS wrong\r\nUSER alice\r\nPASS wrong again\r\nPASS wrong\r\n" + every_command,
       "+OK Tell me more.\r\n" + std::string(kAuthFailed) + "+OK Tell me more.\r\n-ERR Too many arguments!\r\n" +
           std::string(kDecoyEntered) + answers,
       {kConnectedLog, kPassFailed, kPassFailed, kRedirected, kDecoyQuit}},
      {"end of input", "FAKEBOXTRAP=1\n", kFailedPass.input + "NOOP\r\n",
       kFailedPass.answers_before_verdict + std::string(kDecoyEntered) + "+OK Yup, still here.\r\n",
       {kConnectedLog, kPassFailed, kRedirected, kClosedLog}},
      {"over-long request", "FAKEBOXTRAP=1\n", kFailedPass.input + std::string(2000, 'x') + "\r\nNOOP\r\n",
       kFailedPass.answers_before_verdict + std::string(kDecoyEntered),
       {kConnectedLog, kPassFailed, kRedirected,
        "Overflow attempt detected! Client's request is 2000 bytes long. Connection closed."}},
  });
}

// The decoy takes no lock, reads no mailbox, touches no file and writes no
// debug line, even at LOGLEVEL 3 and for the user of a locked mailbox.
TEST(DecoyMailbox, LeavesEveryFileAlone) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox, "FAKEBOXTRAP=1\nLOGLEVEL=3\n");
  // The lock names the test's own process, which is alive during the run, so it cannot be taken
  // for one left behind.
  const std::string held_lock = " " + std::to_string(::getpid()) + "\n";
  sandbox.Write("mail/alice/lockfile", held_lock);
  sandbox.Write("mail/alice/new/1.msg", "Subject: kept\r\n\r\nbody\r\n");
  const ServerRun run = RunServer(sandbox, "USER alice\r\nPASS wrong\r\nDELE 1\r\nRETR 1\r\nQUIT\r\n");
  EXPECT_EQ(AfterGreeting(run.output),
            "+OK Tell me more.\r\n" + std::string(kDecoyEntered) + kNoSuchMessage + kNoSuchMessage + kSeeYou);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(sandbox.Read("mail/alice/lockfile"), held_lock);
  EXPECT_EQ(sandbox.Read("mail/alice/new/1.msg"), "Subject: kept\r\n\r\nbody\r\n");
  EXPECT_FALSE(sandbox.Exists("mail/bob/lockfile"));
  // The "Client said" lines show that debug logging was on before the trap, with the password left
  // out. DELE, RETR and QUIT inside the decoy add no such line.
  EXPECT_EQ(sandbox.LogMessages(),
            (std::vector<std::string>{kConnectedLog, "Client said: \"USER alice\"", "Client said: \"PASS\"",
                                      kPassFailed, kRedirected, kDecoyQuit}));
}

// Each decoy answer waits as long as an answer before login (a lower bound
// only: the paused build's greeting, two login requests and three decoy
// requests cannot take less than 1.75 s).
TEST(DecoyMailbox, PausesBeforeEachAnswer) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox, "FAKEBOXTRAP=1\n");
  // The steady clock is immune to changes of the system time. Process start-up is measured too,
  // but it can only lengthen the run, which a lower bound tolerates.
  const auto start = std::chrono::steady_clock::now();
  const ServerRun run =
      RunServer(sandbox, "USER alice\r\nPASS wrong\r\nNOOP\r\nNOOP\r\nQUIT\r\n", {}, ServerBuild::kWithPauses);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(AfterGreeting(run.output), "+OK Tell me more.\r\n" + std::string(kDecoyEntered) +
                                           "+OK Yup, still here.\r\n+OK Yup, still here.\r\n" + kSeeYou);
  EXPECT_GE(elapsed, std::chrono::milliseconds(500 + 2 * 250 + 3 * 250));
}

}  // namespace
}  // namespace orvendal::testing
