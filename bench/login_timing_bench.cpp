// Times the credential check for the kinds of login attempt that must cost
// the same, so that timing does not tell which users exist or which entries
// are hashed: a hashed user with the right and a wrong password, a clear
// user with the right and a wrong password, an unknown user. The kinds run
// in turn within each round (paired rounds), for PASS, AUTH LOGIN and AUTH
// PLAIN. Prints, per kind, the median, the 10th and 90th percentiles, and
// the median's difference from the hashed user's wrong password; exits 1
// when a difference reaches the limit.
//
//   login_timing_bench [rounds [method]]    method: yescrypt (default), sha512, sha256, bcrypt

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth/base64.h"
#include "auth/credential_check.h"
#include "auth/password_hash.h"
#include "auth/user_table.h"

namespace {

using namespace std::string_literals;
using orvendal::LoginMethod;

constexpr int kDefaultRounds = 200;
constexpr double kLimitPercent = 10.0;

struct Attempt {
  const char* label;
  std::string user;
  std::string password;
};

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : kDefaultRounds;
  const std::string method_name = argc > 2 ? argv[2] : "yescrypt";
  const auto prefix = orvendal::HashMethodPrefix(method_name);
  if (rounds < 1 || !prefix) {
    std::fprintf(stderr, "usage: login_timing_bench [rounds [yescrypt|sha512|sha256|bcrypt]]\n");
    return 2;
  }
  const std::optional<std::string> hash = orvendal::MakeHash("right-password", *prefix);
  if (!hash) return 2;
  const std::string table_text = "hashed {CRYPT}" + *hash + "\nclear right-password\n";
  const orvendal::UserTableParse parse = orvendal::ParseUserTable(table_text);

  const std::vector<Attempt> attempts = {
      {"hashed user, wrong password", "hashed", "wrong-password"},
      {"hashed user, right password", "hashed", "right-password"},
      {"clear user, wrong password", "clear", "wrong-password"},
      {"clear user, right password", "clear", "right-password"},
      {"unknown user", "nobody", "wrong-password"},
  };
  const struct {
    const char* name;
    LoginMethod method;
  } methods[] = {{"PASS", LoginMethod::kPass}, {"AUTH LOGIN", LoginMethod::kLogin}, {"AUTH PLAIN", LoginMethod::kPlain}};

  std::printf("%d paired rounds, %s hash %.*s...\n", rounds, method_name.c_str(), 12, hash->c_str());
  bool within_limit = true;
  for (const auto& method : methods) {
    std::vector<std::vector<double>> milliseconds(attempts.size());
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t kind = 0; kind < attempts.size(); ++kind) {
        std::string first, secret, mail_dir = "/var/mail/$USER/";
        ClientTexts(method.method, attempts[kind], first, secret);
        const auto start = std::chrono::steady_clock::now();
        const bool accepted =
            orvendal::CheckAuth(parse.table, "<1.2@Orvendal>", method.method, first, secret, mail_dir);
        const auto stop = std::chrono::steady_clock::now();
        const bool expected = attempts[kind].password == "right-password" && attempts[kind].user != "nobody";
        if (accepted != expected) {
          std::fprintf(stderr, "%s: %s gave the wrong verdict\n", method.name, attempts[kind].label);
          return 2;
        }
        milliseconds[kind].push_back(std::chrono::duration<double, std::milli>(stop - start).count());
      }
    }
    const double reference = Percentile(milliseconds[0], 0.5);
    std::printf("\n%s\n%-30s %10s %10s %10s %8s\n", method.name, "attempt", "median ms", "p10 ms", "p90 ms",
                "diff");
    for (std::size_t kind = 0; kind < attempts.size(); ++kind) {
      const double median = Percentile(milliseconds[kind], 0.5);
      const double difference = 100.0 * (median - reference) / reference;
      if (std::fabs(difference) >= kLimitPercent) within_limit = false;
      std::printf("%-30s %10.3f %10.3f %10.3f %+7.1f%%\n", attempts[kind].label, median,
                  Percentile(milliseconds[kind], 0.1), Percentile(milliseconds[kind], 0.9), difference);
    }
  }
  std::printf("\n%s: every median within %.0f%% of the hashed user's wrong password\n",
              within_limit ? "PASSED" : "FAILED", kLimitPercent);
  return within_limit ? 0 : 1;
}
