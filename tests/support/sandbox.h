#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvendal::testing {

// A fresh folder for one test, with etc/, mail/ and log/, removed afterwards.
// The sandbox servers read etc/orvendal.conf and etc/orvendal.auth below the
// folder they run in.
class Sandbox {
 public:
  // The configuration every session test starts from.
  static constexpr std::string_view kDefaultConfig =
      "LOGFILE=log/orvendal.log\nMAILDIR=mail/$USER/\nLOGLEVEL=1\n";
  static constexpr std::string_view kLogFile = "log/orvendal.log";

  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  [[nodiscard]] const std::filesystem::path& Root() const { return root_; }
  [[nodiscard]] std::filesystem::path Path(std::string_view relative) const { return root_ / relative; }

  // Writes a file, creating its folders.
  void Write(std::string_view relative, std::string_view content) const;
  [[nodiscard]] std::optional<std::string> Read(std::string_view relative) const;
  [[nodiscard]] bool Exists(std::string_view relative) const;

  void WriteConfig(std::string_view content) const { Write("etc/orvendal.conf", content); }
  void WriteUsers(std::string_view content) const { Write("etc/orvendal.auth", content); }
  // mail/<user>/new and mail/<user>/cur.
  void MakeMailbox(std::string_view user) const;

  // The message part of every line of the log. Each line must carry the
  // "[pid] dd Mon yyyy hh:mm:ss > " prefix; a line without it fails the test.
  [[nodiscard]] std::vector<std::string> LogMessages() const;
  // The PIDs written in the prefixes, in order; a line without the prefix
  // fails the test as well.
  [[nodiscard]] std::vector<long> LogPids() const;

 private:
  struct LogEntry {
    long pid;
    std::string message;
  };
  [[nodiscard]] std::vector<LogEntry> LogEntries() const;

  std::filesystem::path root_;
};

enum class ServerBuild { kPauseFree, kWithPauses };

using Environment = std::map<std::string, std::string>;

struct ServerRun {
  std::string output;  // every byte the server wrote to standard output
  std::string errors;  // standard error: empty unless something went wrong
  int exit_status = -1;
  bool timed_out = false;
  pid_t pid = -1;
};

// A running server on pipes, for tests that talk to it step by step.
class ServerProcess {
 public:
  // A descriptor_limit above 0 is the server's RLIMIT_NOFILE from its start.
  ServerProcess(const Sandbox& sandbox, const Environment& environment = {},
                ServerBuild build = ServerBuild::kPauseFree, unsigned descriptor_limit = 0);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] pid_t Pid() const { return pid_; }
  void Send(std::string_view bytes);
  // Sends the bytes and waits until the server has taken all that was sent
  // (collecting its output meanwhile); false when the time ran out first.
  bool SendAll(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the output so far ends with the terminator, or the timeout
  // passes; returns what arrived during this call.
  std::string ReadUntil(std::string_view terminator, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void CloseInput();
  // Closes the input, collects the rest of the output and waits for the exit.
  ServerRun Finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  // Moves bytes both ways until the output ends with the terminator (when one
  // is given), until all input is sent (when until_sent), or the deadline.
  bool Pump(std::chrono::steady_clock::time_point deadline, std::string_view terminator, bool until_sent = false);

  pid_t pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  int error_fd_ = -1;
  std::string pending_input_;
  std::string output_;
  std::string errors_;
  std::size_t returned_ = 0;
};

// The test's environment for a server child: without the peer variables,
// plus the ones given.
std::vector<std::string> ServerEnvironment(const Environment& environment = {});

// Reaps a child, killing it first (SIGKILL) if it still runs.
void KillAndReap(pid_t pid);

// Runs a server with the whole input written at once and then closed.
ServerRun RunServer(const Sandbox& sandbox, std::string_view input, const Environment& environment = {},
                    ServerBuild build = ServerBuild::kPauseFree);

// The server wrote nothing to standard error (sanitizer reports land there),
// ended by itself and with status 0.
void ExpectCleanExit(const ServerRun& run);

// The PID of a child that has ended and been reaped: no process has it.
pid_t DeadPid();

// Peak resident memory of a running process in KiB (VmHWM); fails the test
// and gives 0 when it cannot be read.
long PeakResidentKib(pid_t pid);

// Printable form of bytes for failure messages ("\r\n" shown as such).
std::string Visible(std::string_view bytes);

}  // namespace orvendal::testing
