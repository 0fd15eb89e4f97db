/*
 * Runs real login sessions against the server and then searches its log for anything secret. Four
 * fixed scripts cover USER/PASS, AUTH PLAIN in both forms and AUTH LOGIN; APOP needs a live
 * exchange because its digest depends on the greeting. Each session fails once and then logs in,
 * and the log is read only after the last server has finished.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "auth/base64.h"
#include "auth/md5.h"
#include "support/login_transcript.h"
#include "support/sandbox.h"

namespace orvendal::testing {
namespace {

using namespace std::string_literals;

// Logs in with every method and fails with every method at LOGLEVEL 3, then
// searches the whole log for every password, digest and credential sent.
TEST(LoginSecrets, NeverReachTheLog) {
  Sandbox sandbox;
  PrepareLoginSandbox(sandbox, "LOGLEVEL=3\nFAKEBOXTRAP=0\n");
  // The s suffix keeps the NUL bytes; a plain literal would end at the first one.
  const std::string plain_full = Base64Encode("alice\0alice\0secret"s);
  const std::string plain_no_authzid = Base64Encode("\0alice\0secret"s);
  const std::string plain_wrong = Base64Encode("alice\0alice\0Wr0ngPlain"s);
  const std::string plain_wrong_continued = Base64Encode("\0alice\0Wr0ngPlain2"s);
  const std::string apop_wrong = "0123456789abcdef0123456789abcdef";
  std::vector<std::string> secrets = {"secret",         "Wr0ngPass",   "Wr0ngLogin", Base64Encode("secret"),
                                      Base64Encode("Wr0ngLogin"), plain_full, plain_no_authzid, plain_wrong,
                                      plain_wrong_continued, apop_wrong};

  const std::vector<std::string> sessions = {
      "USER alice\r\nPASS Wr0ngPass\r\nPASS secret\r\nUSER alice\r\nPASS secret\r\n",
      "AUTH PLAIN " + plain_wrong + "\r\nAUTH PLAIN " + plain_full + "\r\n",
      "AUTH PLAIN\r\n" + plain_wrong_continued + "\r\nAUTH PLAIN\r\n" + plain_no_authzid + "\r\n",
      "AUTH LOGIN\r\nYWxpY2U=\r\n" + Base64Encode("Wr0ngLogin") + "\r\nAUTH LOGIN\r\nYWxpY2U=\r\n" +
          Base64Encode("secret") + "\r\n",
  };
  for (const std::string& input : sessions) {
    const ServerRun run = RunServer(sandbox, input);
    EXPECT_TRUE(run.output.ends_with(kAuthPassed)) << Visible(run.output);
    EXPECT_EQ(run.errors, "");
  }
  {
    ServerProcess server(sandbox);
    // The digest covers this session's greeting timestamp, so it can join the secrets only once
    // the greeting has arrived.
    const std::string digest = Md5Hex(GreetingTimestamp(server.ReadUntil("\r\n")) + "secret");
    secrets.push_back(digest);
    server.Send("APOP alice " + apop_wrong + "\r\nAPOP alice " + digest + "\r\n");
    EXPECT_EQ(server.ReadUntil(kAuthPassed), std::string(kAuthFailed) + std::string(kAuthPassed));
    EXPECT_EQ(server.Finish().errors, "");
  }

  const std::vector<std::string> log = sandbox.LogMessages();
  const auto count = [&log](std::string_view prefix) {
    return std::count_if(log.begin(), log.end(), [prefix](const std::string& m) { return m.starts_with(prefix); });
  };
  // Four scripts and the APOP session give one login each. Without these counts the search below
  // would also pass on an empty log.
  EXPECT_EQ(count("Successfull"), 5);
  // The scripts give 5, 2, 2 and 2 such lines and APOP gives 2, which makes 13.
  EXPECT_EQ(count("Client said: "), 13);  // every request line but the AUTH answers
  std::size_t failures = 0;
  for (const std::string& message : log) {
    if (message.find("failed") != std::string::npos) ++failures;
    for (const std::string& secret : secrets) {
      EXPECT_EQ(message.find(secret), std::string::npos) << "\"" << secret << "\" in: " << message;
    }
  }
  // One wrong credential per session; the PASS sent without a new USER adds to neither count.
  EXPECT_EQ(failures, 5u);
}

}  // namespace
}  // namespace orvendal::testing
