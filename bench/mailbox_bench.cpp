// Times the server's mailbox paths against the least the platform must do
// for them, in one run with the two sides alternating:
//   RETR of a 256 MB message of text lines through a pipe, against cat of the
//   same file through the same kind of pipe;
//   login + STAT + LIST + QUIT on mailboxes of 10,000 and 100,000 small
//   messages, against a loop that lists new/ and opens, measures and closes
//   every file.
// Prints medians, ratios and the server's peak resident memory. Everything
// lives in a temporary folder that is removed at the end.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr std::uint64_t kLargeMessageBytes = 256ull << 20;
constexpr int kSmallMailboxes[] = {10'000, 100'000};
constexpr std::string_view kLogin = "USER alice\r\nPASS secret\r\n";
constexpr std::string_view kFarewell = "+OK See you later!\r\n";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "mailbox_bench: %s\n", what.c_str());
  std::exit(1);
}

void WriteFile(const fs::path& path, std::string_view content) {
  if (!WriteWholeFile(path, content)) Fail("cannot write " + path.string());
}

struct Outcome {
  double seconds = 0;
  std::uint64_t output_bytes = 0;
  std::string output_tail;  // the last bytes written, for a sanity check
  long peak_rss_kib = 0;
};

// Runs argv in folder with input on its standard input and a pipe on its
// standard output, which is read and counted until it ends.
Outcome Run(const std::vector<std::string>& argv, const fs::path& folder, std::string_view input) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) Fail("pipe");
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The input is small; the pipe holds it whole.
  if (::write(to_child[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) Fail("input");
  ::close(to_child[1]);

  Outcome outcome;
  std::vector<char> buffer(128 * 1024);
  for (;;) {
    const ssize_t got = ::read(from_child[0], buffer.data(), buffer.size());
    if (got <= 0) break;
    outcome.output_bytes += static_cast<std::uint64_t>(got);
    outcome.output_tail.append(buffer.data(), static_cast<std::size_t>(got));
    if (outcome.output_tail.size() > 256) outcome.output_tail.erase(0, outcome.output_tail.size() - 256);
  }
  ::close(from_child[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail(argv[0] + " did not end cleanly");
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  outcome.peak_rss_kib = usage.ru_maxrss;
  return outcome;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Deterministic text lines of 0 to 119 bytes; one in sixteen starts with ".".
// Returns what RETR must send for it.
std::uint64_t WriteLargeMessage(const fs::path& path) {
  std::string content;
  content.reserve(kLargeMessageBytes + 256);
  std::uint64_t lines = 0;
  std::uint64_t dot_lines = 0;
  std::uint32_t state = 12345;
  const auto next = [&state] { return state = state * 1103515245u + 12345u, state >> 8; };
  static constexpr std::string_view kWords[] = {"the ",  "mail ", "server ", "of ",     "Orvendal ",
                                                "sends ", "lines ", "to ",    "client ", "fast "};
  while (content.size() < kLargeMessageBytes) {
    const std::size_t length = next() % 120;
    const std::size_t line_start = content.size();
    if (next() % 16 == 0) {
      content += '.';
      ++dot_lines;
    }
    while (content.size() - line_start < length) content += kWords[next() % 10];
    content += '\n';
    ++lines;
  }
  WriteFile(path, content);
  return content.size() + lines + dot_lines;  // each LF becomes CR LF, each leading dot doubles
}

void WriteConfiguration(const fs::path& folder) {
  fs::create_directories(folder / "etc");
  WriteFile(folder / "etc/orvendal.conf", "LOGFILE=orvendal.log\nMAILDIR=mail/$USER/\nLOGLEVEL=1\n");
  WriteFile(folder / "etc/orvendal.auth", "alice secret\n");
  fs::create_directories(folder / "mail/alice/new");
  fs::create_directories(folder / "mail/alice/cur");
}

void BenchmarkRetr(const fs::path& root) {
  const fs::path folder = root / "retr";
  WriteConfiguration(folder);
  const fs::path message = folder / "mail/alice/new/1766370000.M000001P4242.bench";
  const std::uint64_t encoded = WriteLargeMessage(message);
  ::sync();  // no write-back of the new files while the clock runs
  const std::string session = std::string(kLogin) + "RETR 1\r\nQUIT\r\n";

  std::vector<double> retr_seconds;
  std::vector<double> cat_seconds;
  long retr_peak = 0;
  for (int round = 0; round < kRounds; ++round) {
    const Outcome retr = Run({ORVENDAL_BENCH_SERVER}, folder, session);
    if (!retr.output_tail.ends_with(".\r\n" + std::string(kFarewell))) Fail("RETR answered unexpectedly");
    if (retr.output_bytes < encoded) Fail("RETR sent too little");
    retr_seconds.push_back(retr.seconds);
    retr_peak = std::max(retr_peak, retr.peak_rss_kib);
    const Outcome cat = Run({"cat", message.string()}, folder, {});
    if (cat.output_bytes != fs::file_size(message)) Fail("cat sent too little");
    cat_seconds.push_back(cat.seconds);
  }
  const double size_mb = static_cast<double>(fs::file_size(message)) / 1e6;
  const double retr = Median(retr_seconds);
  const double cat = Median(cat_seconds);
  std::printf("RETR of a %.0f MB message (%zu rounds, medians)\n", size_mb, retr_seconds.size());
  std::printf("  server RETR : %8.1f ms  %7.0f MB/s  peak RSS %ld KiB\n", retr * 1e3, size_mb / retr, retr_peak);
  std::printf("  cat         : %8.1f ms  %7.0f MB/s\n", cat * 1e3, size_mb / cat);
  std::printf("  throughput ratio RETR / cat: %.2f (target >= 0.5)\n", cat / retr);
  fs::remove_all(folder);
}

// What the scan cannot avoid: list the folder, open, measure and close
// every file.
double OpenEveryFile(const fs::path& folder, int expected) {
  const auto start = Clock::now();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) Fail("opendir");
  int files = 0;
  std::int64_t total = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status {};
    if (::fstat(fd, &status) == 0) total += status.st_size;
    ::close(fd);
    ++files;
  }
  ::closedir(dir);
  if (files != expected || total <= 0) Fail("listing loop found the wrong files");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BenchmarkSessions(const fs::path& root) {
  const std::string session = std::string(kLogin) + "STAT\r\nLIST\r\nQUIT\r\n";
  double previous_session = 0;
  double previous_loop = 0;
  int previous_count = 0;
  for (const int count : kSmallMailboxes) {
    const fs::path folder = root / ("small-" + std::to_string(count));
    WriteConfiguration(folder);
    const fs::path new_folder = folder / "mail/alice/new";
    std::string body;
    char name[64];
    for (int i = 0; i < count; ++i) {
      body.assign(200 + static_cast<std::size_t>(i % 800), 'x');
      body.insert(0, "Subject: message " + std::to_string(i) + "\n\n");
      std::snprintf(name, sizeof name, "%d.M%06dP4242.bench", 1766370000 + i / 1000, i);
      WriteFile(new_folder / name, body);
    }
    ::sync();

    std::vector<double> session_seconds;
    std::vector<double> loop_seconds;
    long peak = 0;
    for (int round = 0; round < kRounds; ++round) {
      const Outcome run = Run({ORVENDAL_BENCH_SERVER}, folder, session);
      if (!run.output_tail.ends_with(".\r\n" + std::string(kFarewell))) Fail("session answered unexpectedly");
      session_seconds.push_back(run.seconds);
      peak = std::max(peak, run.peak_rss_kib);
      loop_seconds.push_back(OpenEveryFile(new_folder, count));
    }
    const double server = Median(session_seconds);
    const double loop = Median(loop_seconds);
    std::printf("Login + STAT + LIST + QUIT, %d messages (%d rounds, medians)\n", count, kRounds);
    std::printf("  server session  : %8.1f ms  peak RSS %ld KiB (target < 8192)\n", server * 1e3, peak);
    std::printf("  open-every-file : %8.1f ms\n", loop * 1e3);
    std::printf("  ratio session / loop: %.2f (target <= 1.5)\n", server / loop);
    if (previous_count > 0) {
      std::printf("  growth %d -> %d: %.2fx (target <= 11); the loop's own: %.2fx\n", previous_count, count,
                  server / previous_session, loop / previous_loop);
    }
    previous_session = server;
    previous_loop = loop;
    previous_count = count;
    fs::remove_all(folder);
  }
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "orvendal-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
  const fs::path root = pattern;
  BenchmarkRetr(root);
  BenchmarkSessions(root);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}
