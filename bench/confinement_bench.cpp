// What confinement costs a session: a small session (login, STAT, LIST,
// RETR of a short message, QUIT) run by the server with confinement and by
// the same server built without it, in paired rounds in one run, the order
// within each pair alternating. Prints the medians of both and of the
// differences within each pair, with the spread (10th to 90th percentile),
// for the wall-clock time from start to exit and for the CPU time the
// kernel charged the process. Everything lives in a temporary folder that is
// removed at the end.
//
// The benchmark and every server it starts run on one CPU (the one it starts
// on): a server started on another, idle CPU finds the kernel's code and
// data cold there, which costs every session more and the confined one,
// touching more of the kernel, most; on a host that serves sessions all the
// time they stay warm. --no-pin leaves the placement to the scheduler.
// Usage: confinement_bench [--no-pin] [rounds]
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kDefaultRounds = 400;
constexpr std::string_view kSession = "USER alice\r\nPASS secret\r\nSTAT\r\nLIST\r\nRETR 1\r\nQUIT\r\n";
constexpr std::string_view kFarewell = "+OK See you later!\r\n";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "confinement_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Cost {
  double wall_us = 0;
  double cpu_us = 0;  // user + system
};

double Microseconds(const timeval& time) { return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec); }

// Runs the server in folder on the session; its answers go to a file that
// is checked afterwards, so that no reading loop runs while the clock does.
Cost RunSession(const char* server, const fs::path& folder) {
  const fs::path input = folder / "session.in";
  const fs::path output = folder / "session.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* const argv[] = {const_cast<char*>(server), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, server, &actions, nullptr, argv, environ) != 0) Fail("cannot start the server");
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail(std::string(server) + " did not end cleanly");
  }
  const Cost cost{std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count(),
                  Microseconds(usage.ru_utime) + Microseconds(usage.ru_stime)};
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream answers(output, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(answers)), std::istreambuf_iterator<char>());
  if (!text.ends_with(".\r\n" + std::string(kFarewell))) Fail(std::string(server) + " answered unexpectedly");
  return cost;
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5)];
}

void Print(const char* label, const std::vector<double>& values) {
  std::printf("  %-26s median %8.1f us   10%%..90%% %8.1f .. %8.1f us\n", label, Percentile(values, 0.5),
              Percentile(values, 0.1), Percentile(values, 0.9));
}

void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) Fail("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  bool pin = true;
  int rounds = kDefaultRounds;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--no-pin") {
      pin = false;
    } else {
      rounds = std::max(3, std::atoi(argv[i]));
    }
  }
  if (pin) {
    const int cpu = ::sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (cpu < 0 || ::sched_setaffinity(0, sizeof one, &one) != 0) Fail("cannot pin to one CPU");
    std::printf("Pinned to CPU %d, with every server it starts\n", cpu);
  }
  std::string pattern = (fs::temp_directory_path() / "orvendal-confinement-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
  const fs::path folder = pattern;
  fs::create_directories(folder / "etc");
  fs::create_directories(folder / "mail/alice/new");
  fs::create_directories(folder / "mail/alice/cur");
  WriteFile(folder / "etc/orvendal.conf", "LOGFILE=orvendal.log\nMAILDIR=mail/$USER/\nLOGLEVEL=1\n");
  WriteFile(folder / "etc/orvendal.auth", "alice secret\n");
  for (int i = 1; i <= 3; ++i) {
    WriteFile(folder / "mail/alice/new" / ("176637000" + std::to_string(i) + ".M1P1.bench"),
              "Subject: message " + std::to_string(i) + "\n\n" + std::string(400, 'x') + "\n");
  }
  WriteFile(folder / "session.in", kSession);
  if (::chdir(folder.c_str()) != 0) Fail("chdir");

  const char* const servers[] = {ORVENDAL_BENCH_SERVER, ORVENDAL_BENCH_UNCONFINED_SERVER};
  for (int warm_up = 0; warm_up < 10; ++warm_up) (void)RunSession(servers[warm_up % 2], folder);
  std::vector<double> wall[2], cpu[2], wall_added, cpu_added;
  for (int round = 0; round < rounds; ++round) {
    Cost cost[2];
    const int first = round % 2;
    cost[first] = RunSession(servers[first], folder);
    cost[1 - first] = RunSession(servers[1 - first], folder);
    for (int side = 0; side < 2; ++side) {
      wall[side].push_back(cost[side].wall_us);
      cpu[side].push_back(cost[side].cpu_us);
    }
    wall_added.push_back(cost[0].wall_us - cost[1].wall_us);
    cpu_added.push_back(cost[0].cpu_us - cost[1].cpu_us);
  }
  std::printf("Small session with and without confinement (%d paired rounds)\n", rounds);
  Print("wall, confined", wall[0]);
  Print("wall, unconfined", wall[1]);
  Print("wall, added per session", wall_added);
  Print("CPU, confined", cpu[0]);
  Print("CPU, unconfined", cpu[1]);
  Print("CPU, added per session", cpu_added);
  std::printf("  target: added per session at most 100 us\n");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
