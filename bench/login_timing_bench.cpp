// Times the login attempts that must cost the same, so that timing does not
// tell which users exist or which entries are hashed: a hashed user with the
// right and a wrong password, a clear user with the right and a wrong
// password, an unknown user. With "mixed" the table holds one user each of
// yescrypt (the default cost), SHA-512 and bcrypt-10; the bcrypt user, the
// costliest, is the reference, the clear and unknown users are held to it,
// and the other hashed users are shown beside them (each costs its own
// hash). Two measures, each in paired rounds (the kinds take turns within
// every round):
//   the credential check alone, for PASS, AUTH LOGIN and AUTH PLAIN;
//   USER/PASS through the pause-free server, one process per login, timed
//   from sending PASS to reading its answer; given a second server binary
//   (the landed build, say), every attempt of a round runs through both, in
//   turns, and each gets its own table.
// Prints, per kind, the median, the 10th and 90th percentiles, and the
// median's difference from the reference; exits 1 when a difference that
// must stay small reaches the limit in this build.
//
//   login_timing_bench [rounds [method [baseline-server]]]
//     method: yescrypt (default), sha512, sha256, bcrypt, mixed

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "auth/base64.h"
#include "auth/credential_check.h"
#include "auth/password_hash.h"
#include "auth/user_table.h"


#include "bench_files.h"

namespace {

namespace fs = std::filesystem;
using orvendal::LoginMethod;

constexpr int kDefaultRounds = 200;
constexpr double kLimitPercent = 10.0;
constexpr std::string_view kRightPassword = "right-password";

constexpr unsigned long kMixedBcryptCost = 10;

struct Attempt {
  const char* label;
  std::string user;
  std::string password;
  bool held = true;  // its median is held to the reference's
};

// The first attempt is the reference.
const std::vector<Attempt> kSingleMethodAttempts = {
    {"hashed user, wrong password", "hashed", "wrong-password"},
    {"hashed user, right password", "hashed", std::string(kRightPassword)},
    {"clear user, wrong password", "clear", "wrong-password"},
    {"clear user, right password", "clear", std::string(kRightPassword)},
    {"unknown user", "nobody", "wrong-password"},
};
const std::vector<Attempt> kMixedAttempts = {
    {"bcrypt user, wrong password", "bcrypt", "wrong-password"},
    {"bcrypt user, right password", "bcrypt", std::string(kRightPassword)},
    {"yescrypt user, wrong password", "yescrypt", "wrong-password", false},
    {"sha512 user, wrong password", "sha512", "wrong-password", false},
    {"clear user, wrong password", "clear", "wrong-password"},
    {"clear user, right password", "clear", std::string(kRightPassword)},
    {"unknown user", "nobody", "wrong-password"},
};
const std::vector<Attempt>* attempts = &kSingleMethodAttempts;

bool Accepted(const Attempt& attempt) { return attempt.password == kRightPassword && attempt.user != "nobody"; }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "login_timing_bench: %s\n", what.c_str());
  std::exit(2);
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// Prints one table of medians and spread; false when a held median differs
// from the first kind's by the limit or more. Through the server a right
// password also takes the lock and answers otherwise, so there only the
// failed attempts are held to it: their answers are alike.
bool Report(const char* title, const std::vector<std::vector<double>>& milliseconds, bool hold_successes) {
  const double reference = Percentile(milliseconds[0], 0.5);
  std::printf("\n%s\n%-30s %10s %10s %10s %8s\n", title, "attempt", "median ms", "p10 ms", "p90 ms", "diff");
  bool within_limit = true;
  for (std::size_t kind = 0; kind < attempts->size(); ++kind) {
    const Attempt& attempt = (*attempts)[kind];
    const double median = Percentile(milliseconds[kind], 0.5);
    const double difference = 100.0 * (median - reference) / reference;
    const bool held = attempt.held && (hold_successes || !Accepted(attempt));
    if (held && std::fabs(difference) >= kLimitPercent) within_limit = false;
    std::printf("%-30s %10.3f %10.3f %10.3f %+7.1f%%%s\n", attempt.label, median,
                Percentile(milliseconds[kind], 0.1), Percentile(milliseconds[kind], 0.9), difference,
                held ? "" : "  (not held)");
  }
  return within_limit;
}

// The client's texts for one attempt by the given method.
void ClientTexts(LoginMethod method, const Attempt& attempt, std::string& first, std::string& secret) {
  switch (method) {
    case LoginMethod::kPass:
      first = attempt.user;
      secret = attempt.password;
      break;
    case LoginMethod::kLogin:
      first = orvendal::Base64Encode(attempt.user);
      secret = orvendal::Base64Encode(attempt.password);
      break;
    case LoginMethod::kPlain:
      first = orvendal::Base64Encode('\0' + attempt.user + '\0' + attempt.password);
      secret.clear();
      break;
    case LoginMethod::kApop:
      break;
  }
}

bool BenchmarkCheck(const orvendal::UserTable& table, int rounds) {
  const struct {
    const char* name;
    LoginMethod method;
  } methods[] = {{"Credential check, PASS", LoginMethod::kPass},
                 {"Credential check, AUTH LOGIN", LoginMethod::kLogin},
                 {"Credential check, AUTH PLAIN", LoginMethod::kPlain}};
  bool within_limit = true;
  for (const auto& method : methods) {
    std::vector<std::vector<double>> milliseconds(attempts->size());
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t kind = 0; kind < attempts->size(); ++kind) {
        std::string first, secret, mail_dir = "/var/mail/$USER/";
        ClientTexts(method.method, (*attempts)[kind], first, secret);
        const auto start = std::chrono::steady_clock::now();
        const bool accepted = orvendal::CheckAuth(table, "<1.2@Orvendal>", method.method, first, secret, mail_dir);
        const auto stop = std::chrono::steady_clock::now();
        if (accepted != Accepted((*attempts)[kind])) Fail(std::string(method.name) + ": wrong verdict");
        milliseconds[kind].push_back(std::chrono::duration<double, std::milli>(stop - start).count());
      }
    }
    within_limit = Report(method.name, milliseconds, true) && within_limit;
  }
  return within_limit;
}

void WriteFile(const fs::path& path, std::string_view content) {
  if (!WriteWholeFile(path, content)) Fail("cannot write " + path.string());
}

// One server process on pipes, run in the given folder.
class ServerProcess {
 public:
  ServerProcess(const std::string& binary, const fs::path& folder) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) Fail("pipe");
    pid_ = ::fork();
    if (pid_ < 0) Fail("fork");
    if (pid_ == 0) {
      ::dup2(to_child[0], STDIN_FILENO);
      ::dup2(from_child[1], STDOUT_FILENO);
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
  }
  ~ServerProcess() {
    if (input_ >= 0) ::close(input_);
    ::close(output_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void Send(std::string_view text) {
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) Fail("write to the server");
  }
  // One answer line, CR LF included.
  std::string ReadLine() {
    std::string line;
    char c = 0;
    while (line.size() < 512 && !line.ends_with("\r\n")) {
      if (::read(output_, &c, 1) != 1) Fail("the server ended early");
      line += c;
    }
    return line;
  }
  void Close() {
    ::close(input_);
    input_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

struct Server {
  std::string title;
  std::string binary;
};

// Every server runs every attempt of a round, the servers' order turning
// round by round; the result is this build's (the first server's) verdict.
bool BenchmarkSessions(const std::string& table_text, const std::vector<std::string>& users, int rounds,
                       const std::vector<Server>& servers) {
  const fs::path folder = fs::temp_directory_path() / ("login-timing-" + std::to_string(::getpid()));
  fs::create_directories(folder / "etc");
  for (const std::string& user : users) fs::create_directories(folder / "mail" / user / "new");
  WriteFile(folder / "etc/orvendal.conf", "LOGFILE=orvendal.log\nMAILDIR=mail/$USER/\n");
  WriteFile(folder / "etc/orvendal.auth", table_text);
  std::vector<std::vector<std::vector<double>>> milliseconds(
      servers.size(), std::vector<std::vector<double>>(attempts->size()));
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t kind = 0; kind < attempts->size(); ++kind) {
      const Attempt& attempt = (*attempts)[kind];
      for (std::size_t turn = 0; turn < servers.size(); ++turn) {
        const std::size_t which = (turn + static_cast<std::size_t>(round)) % servers.size();
        ServerProcess server(servers[which].binary, folder);
        if (!server.ReadLine().starts_with("+OK Welcome")) Fail("no greeting");
        server.Send("USER " + attempt.user + "\r\n");
        (void)server.ReadLine();
        const auto start = std::chrono::steady_clock::now();
        server.Send("PASS " + attempt.password + "\r\n");
        const std::string answer = server.ReadLine();
        const auto stop = std::chrono::steady_clock::now();
        if ((answer == "+OK Authentication passed.\r\n") != Accepted(attempt)) Fail("server: wrong verdict: " + answer);
        milliseconds[which][kind].push_back(std::chrono::duration<double, std::milli>(stop - start).count());
        server.Send("QUIT\r\n");
        server.Close();
      }
    }
  }
  fs::remove_all(folder);
  bool within_limit = true;
  for (std::size_t which = 0; which < servers.size(); ++which) {
    const bool within = Report(servers[which].title.c_str(), milliseconds[which], false);
    if (which == 0) {
      within_limit = within;
    } else {
      std::printf("(%s: %s; not counted)\n", servers[which].binary.c_str(), within ? "within the limit" : "beyond the limit");
    }
  }
  return within_limit;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : kDefaultRounds;
  const std::string method_name = argc > 2 ? argv[2] : "yescrypt";
  const bool mixed = method_name == "mixed";
  const auto prefix = orvendal::HashMethodPrefix(method_name);
  if (rounds < 1 || (!prefix && !mixed) || argc > 4) {
    std::fprintf(stderr, "usage: login_timing_bench [rounds [yescrypt|sha512|sha256|bcrypt|mixed [baseline-server]]]\n");
    return 2;
  }
  // name, method prefix, cost (0: the library's default)
  struct HashedUser {
    std::string name;
    std::string_view prefix;
    unsigned long cost;
  };
  std::vector<HashedUser> hashed_users;
  if (mixed) {
    attempts = &kMixedAttempts;
    hashed_users = {{"yescrypt", "$y$", 0}, {"sha512", "$6$", 0}, {"bcrypt", "$2b$", kMixedBcryptCost}};
  } else {
    hashed_users = {{"hashed", *prefix, 0}};
  }
  std::string table_text;
  std::vector<std::string> users;
  for (const HashedUser& user : hashed_users) {
    const std::optional<std::string> hash = orvendal::MakeHash(kRightPassword, user.prefix, user.cost);
    if (!hash) Fail("the crypt library refused to make a hash");
    table_text += user.name + " {CRYPT}" + *hash + "\n";
    users.push_back(user.name);
    std::printf("%s: %.*s...\n", user.name.c_str(), 12, hash->c_str());
  }
  table_text += "clear " + std::string(kRightPassword) + "\n";
  users.emplace_back("clear");
  const orvendal::UserTableParse parse = orvendal::ParseUserTable(table_text);

  std::printf("%d paired rounds, %s\n", rounds, method_name.c_str());
  const bool check_within = BenchmarkCheck(parse.table, rounds);
  std::vector<Server> servers = {{"Server, USER/PASS (from PASS to its answer)", ORVENDAL_BENCH_SERVER}};
  if (argc > 3) servers.push_back({std::string("Baseline server ") + argv[3] + ", USER/PASS (from PASS to its answer)", argv[3]});
  const bool sessions_within = BenchmarkSessions(table_text, users, rounds, servers);
  const bool within_limit = check_within && sessions_within;
  std::printf("\n%s: every held median within %.0f%% of the reference (%s)\n", within_limit ? "PASSED" : "FAILED",
              kLimitPercent, (*attempts)[0].label);
  return within_limit ? 0 : 1;
}
