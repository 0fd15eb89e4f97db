/*
 * Plays POP3 sessions of alice against a server process and compares the dialogue with a script.
 * The messages are put on disk first and their file names gathered in listing order; those names
 * then fill the placeholders in the expected answers. Names and contents stay paired by index,
 * which lets the files be compared again once the server has ended.
 */
#include "support/mailbox_session.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include "support/login_transcript.h"

namespace orvendal::testing {

std::vector<std::string> WriteMessages(const Sandbox& sandbox, const std::vector<std::string>& contents) {
  // The first pass writes one-byte dummies, since the listing order is known only once the files
  // exist.
  for (std::size_t i = 0; i < contents.size(); ++i) {
    sandbox.Write("mail/alice/new/m" + std::to_string(i + 1), "x");
  }
  std::vector<std::string> names;
  DIR* dir = ::opendir(sandbox.Path("mail/alice/new").c_str());
  if (dir == nullptr) {
    ADD_FAILURE() << "no new/ folder for alice";
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  EXPECT_EQ(names.size(), contents.size());
  // Rewriting an existing file leaves its directory entry alone, so the order just read still
  // holds. If the folder lists m2 before m1, m2 receives contents[0] and counts as message 1.
  for (std::size_t i = 0; i < names.size() && i < contents.size(); ++i) {
    sandbox.Write("mail/alice/new/" + names[i], contents[i]);
  }
  return names;
}

std::string WithNames(std::string_view text, const std::vector<std::string>& names) {
  std::string expanded(text);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string placeholder = "{" + std::to_string(i + 1) + "}";
    // The search resumes behind the inserted name, so a name holding the same placeholder cannot
    // make the loop endless.
    for (std::size_t at = expanded.find(placeholder); at != std::string::npos;
         at = expanded.find(placeholder, at + names[i].size())) {
      expanded.replace(at, placeholder.size(), names[i]);
    }
  }
  return expanded;
}

std::string AfterLogin(std::string_view output) {
  const std::string rest = AfterGreeting(output);
  if (!std::string_view(rest).starts_with(kLoggedIn)) {
    ADD_FAILURE() << "login did not pass: " << Visible(rest);
    return rest;
  }
  return rest.substr(kLoggedIn.size());
}

void ExpectMailboxTranscripts(const std::vector<std::string>& contents,
                              const std::vector<MailboxTranscript>& transcripts) {
  for (const MailboxTranscript& t : transcripts) {
    SCOPED_TRACE(t.label);
    Sandbox sandbox;
    PrepareLoginSandbox(sandbox);
    const std::vector<std::string> names = WriteMessages(sandbox, contents);
    const ServerRun run = RunServer(sandbox, std::string(kAlicePassLogin) + t.requests);
    EXPECT_EQ(AfterLogin(run.output), WithNames(t.answers, names)) << Visible(run.output);
    ExpectCleanExit(run);
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(sandbox.Read("mail/alice/new/" + names[i]), contents[i]);
    }
    EXPECT_FALSE(sandbox.Exists("mail/alice/lockfile"));
  }
}

}  // namespace orvendal::testing
