/*
 * Gives a test a temporary folder and runs the server program in it over three pipes. Send and
 * SendAll queue input in pending_input_. Pump writes that input and collects both output streams
 * in the same loop, so neither side stalls on a full pipe. output_ keeps all that arrived, and
 * returned_ marks how much of it ReadUntil has handed out. Finish closes the input, drains the
 * output and reaps the child, after which the destructor has no process left to kill. The log
 * accessors share LogEntries, which splits the file into lines and checks the prefix of each.
 */
#include "support/sandbox.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

extern char** environ;

namespace orvendal::testing {
namespace {

namespace fs = std::filesystem;

// The prefix only: the regex engine recurses per character, so a long
// message is taken as the rest of the line instead.
const std::regex& LogPrefixPattern() {
  // Compiled on the first call and shared afterwards. Group 1 is the PID, and what follows the
  // match is the message: "[42] 07 Mar 2024 10:05:09 > Quit" gives 42 and "Quit".
  static const std::regex pattern(
      R"(^\[([0-9]+)\] (0[1-9]|[12][0-9]|3[01]) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([0-9]{4}) )"
      R"(([01][0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9]) > )");
  return pattern;
}

// "a\nb\n" gives "a" and "b", with no empty piece after the last LF. A last line without LF fails
// the test but is still returned.
std::vector<std::string> SplitLogLines(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t lf = content.find('\n', start);
    if (lf == std::string::npos) {
      ADD_FAILURE() << "log ends without LF: " << Visible(content.substr(start));
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

// F_SETFL replaces the status flags, so the present ones are read and kept. Pump needs this mode:
// a blocking write of a long input would stop it from reading the output.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// With SIGPIPE ignored, writing to a server that has gone fails with EPIPE, which Pump handles,
// instead of ending the test runner.
void IgnoreSigpipeOnce() {
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

Sandbox::Sandbox() {
  // mkdtemp fills in the X characters in place, so it needs a writable string, which then holds
  // the folder's real name.
  std::string pattern = (fs::temp_directory_path() / "orvendal-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
  }
  root_ = pattern;
  for (const char* folder : {"etc", "mail", "log"}) fs::create_directories(root_ / folder);
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  // Undo permission changes a test made, so that everything can be removed.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // A folder regains its permissions before increment descends into it. Links are skipped
    // because the change would go through to their target, which may lie outside the sandbox.
    if (!it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(root_, ignored);
}

void Sandbox::Write(std::string_view relative, std::string_view content) const {
  const fs::path path = Path(relative);
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "could not write " << path;
}

std::optional<std::string> Sandbox::Read(std::string_view relative) const {
  std::ifstream in(Path(relative), std::ios::binary);
  // A file that cannot be opened gives nullopt, while an empty one gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool Sandbox::Exists(std::string_view relative) const {
  std::error_code ignored;
  // symlink_status looks at the link itself, so a link whose target is missing counts as existing.
  return fs::exists(fs::symlink_status(Path(relative), ignored));
}

void Sandbox::MakeMailbox(std::string_view user) const {
  const fs::path mailbox = root_ / "mail" / user;
  fs::create_directories(mailbox / "new");
  fs::create_directories(mailbox / "cur");
}

// A missing log gives no entries and no failure. A line without the prefix fails the test and is
// left out, so the entries after it move up by one.
std::vector<Sandbox::LogEntry> Sandbox::LogEntries() const {
  std::vector<LogEntry> entries;
  const std::optional<std::string> content = Read(kLogFile);
  if (!content) return entries;
  for (const std::string& line : SplitLogLines(*content)) {
    std::smatch match;
    if (std::regex_search(line, match, LogPrefixPattern(), std::regex_constants::match_continuous)) {
      entries.push_back({std::stol(match[1].str()), match.suffix().str()});
    } else {
      ADD_FAILURE() << "log line without the expected prefix: " << Visible(line);
    }
  }
  return entries;
}

std::vector<std::string> Sandbox::LogMessages() const {
  std::vector<std::string> messages;
  for (LogEntry& entry : LogEntries()) messages.push_back(std::move(entry.message));
  return messages;
}

std::vector<long> Sandbox::LogPids() const {
  std::vector<long> pids;
  for (const LogEntry& entry : LogEntries()) pids.push_back(entry.pid);
  return pids;
}

ServerProcess::ServerProcess(const Sandbox& sandbox, const Environment& environment, ServerBuild build,
                             unsigned descriptor_limit) {
  IgnoreSigpipeOnce();
  int input[2];
  int output[2];
  int errors[2];
  // O_CLOEXEC closes the child's spare pipe ends at execve. Otherwise the server would hold a
  // write end of its own input and never see it end. The copies made by dup2 lack the flag and
  // stay open.
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  const char* binary = build == ServerBuild::kPauseFree ? ORVENDAL_SANDBOX_SERVER : ORVENDAL_SANDBOX_SERVER_PAUSED;

  // Variables, envp and root are built before the fork, so the child needs no allocation before
  // execve. envp points into the strings of variables, which must not change from here on.
  std::vector<std::string> variables = ServerEnvironment(environment);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const std::string root = sandbox.Root().string();

  pid_ = ::fork();
  // An ignored signal stays ignored across execve, so the child first puts SIGPIPE back to its
  // default for the server.
  if (pid_ == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(errors[1], STDERR_FILENO);
    // 126 stands for a failed preparation step and 127 for a failed execve; the test sees either
    // as exit_status.
    if (::chdir(root.c_str()) != 0) ::_exit(126);
    if (descriptor_limit > 0) {
      // The test runner's descriptors stay out of the server, so that the
      // numbers below the limit are free.
      (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      // Soft and hard limit are both set, so a server without privileges cannot raise its limit
      // again.
      const rlimit descriptors{descriptor_limit, descriptor_limit};
      if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) ::_exit(126);
    }
    char* argv[] = {const_cast<char*>(binary), nullptr};
    ::execve(binary, argv, envp.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  ::close(errors[1]);
  // The parent has just closed its copies of the child's ends; a read can therefore report end of
  // file once no process on the server's side holds the write end.
  input_fd_ = input[1];
  output_fd_ = output[0];
  error_fd_ = errors[0];
  SetNonBlocking(input_fd_);
  SetNonBlocking(output_fd_);
  SetNonBlocking(error_fd_);
  if (pid_ < 0) ADD_FAILURE() << "fork failed";
}

ServerProcess::~ServerProcess() {
  for (int fd : {input_fd_, output_fd_, error_fd_}) {
    if (fd >= 0) ::close(fd);
  }
  if (pid_ > 0) KillAndReap(pid_);
}

// The deadline is already reached, so Pump moves what it can without waiting. Input that does not
// fit into the pipe stays queued for a later call.
void ServerProcess::Send(std::string_view bytes) {
  pending_input_.append(bytes);
  Pump(std::chrono::steady_clock::now(), {});
}

bool ServerProcess::Pump(std::chrono::steady_clock::time_point deadline, std::string_view terminator,
                         bool until_sent) {
  for (;;) {
    // Input that was dropped after a failed write also leaves the queue empty, so it counts as
    // sent here.
    if (until_sent && (pending_input_.empty() || input_fd_ < 0)) return pending_input_.empty();
    // Only bytes not yet handed out are compared. After ReadUntil has returned "+OK\r\n", the same
    // line cannot satisfy the next call.
    if (!terminator.empty() && output_.size() - returned_ >= terminator.size() &&
        std::string_view(output_).substr(returned_).ends_with(terminator)) {
      return true;
    }
    pollfd fds[3];
    nfds_t count = 0;
    if (output_fd_ >= 0) fds[count++] = {output_fd_, POLLIN, 0};
    if (error_fd_ >= 0) fds[count++] = {error_fd_, POLLIN, 0};
    // An empty pipe is writable at once, so polling the input with nothing to send would make the
    // loop spin.
    if (input_fd_ >= 0 && !pending_input_.empty()) fds[count++] = {input_fd_, POLLOUT, 0};
    if (count == 0) return false;
    const auto now = std::chrono::steady_clock::now();
    // A negative timeout would make poll wait without end; past the deadline it is 0, which still
    // allows one look.
    const auto wait = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() : 0;
    const int ready = ::poll(fds, count, static_cast<int>(wait));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // Nothing more within the time: keep unsent input for later calls.
      return false;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // poll reports POLLHUP and POLLERR unasked, and the read or write below then tells what
      // happened.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == input_fd_) {
        const ssize_t written = ::write(input_fd_, pending_input_.data(), pending_input_.size());
        if (written > 0) {
          pending_input_.erase(0, static_cast<std::size_t>(written));
        } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
          pending_input_.clear();  // the server has stopped reading
        }
        continue;
      }
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (fds[i].fd == output_fd_ ? output_ : errors_).append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The reference puts the -1 into the member itself, so later rounds leave the stream out
        // and Finish sees that it has ended.
        int& fd = fds[i].fd == output_fd_ ? output_fd_ : error_fd_;
        ::close(fd);
        fd = -1;
      }
    }
    // Without this check a server that keeps writing would hold the loop past its deadline,
    // because poll would keep finding something ready.
    if (pending_input_.empty() && terminator.empty() && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// Pump's result is dropped: on a timeout the caller gets whatever has arrived, possibly nothing.
std::string ServerProcess::ReadUntil(std::string_view terminator, std::chrono::milliseconds timeout) {
  Pump(std::chrono::steady_clock::now() + timeout, terminator);
  std::string arrived = output_.substr(returned_);
  returned_ = output_.size();
  return arrived;
}

bool ServerProcess::SendAll(std::string_view bytes, std::chrono::milliseconds timeout) {
  pending_input_.append(bytes);
  return Pump(std::chrono::steady_clock::now() + timeout, {}, /*until_sent=*/true);
}

void ServerProcess::CloseInput() {
  // Whatever is still unsent goes out first.
  (void)SendAll({});
  // The -1 keeps Pump and the destructor from using the closed number, which a later open may have
  // been given.
  if (input_fd_ >= 0) {
    ::close(input_fd_);
    input_fd_ = -1;
  }
}

ServerRun ServerProcess::Finish(std::chrono::milliseconds timeout) {
  // Taken before CloseInput, so the time spent sending the remaining input counts towards the
  // timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  CloseInput();
  // The output is drained before the wait for the exit, since a server blocked on a full pipe
  // could not end.
  while ((output_fd_ >= 0 || error_fd_ >= 0) && std::chrono::steady_clock::now() < deadline) {
    Pump(deadline, {});
  }
  ServerRun run;
  run.pid = pid_;
  int status = 0;
  pid_t waited = 0;
  // waitpid has no timeout, so the exit is checked every 2 ms until the deadline.
  while ((waited = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    ::usleep(2000);
  }
  if (waited == 0) {
    run.timed_out = true;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  // Once reaped, the PID may be given to another process, so the destructor must not signal it.
  pid_ = -1;
  // An end by signal is shown as 128 plus its number: SIGKILL, which is 9, gives 137.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.output = output_;
  run.errors = errors_;
  return run;
}

std::vector<std::string> ServerEnvironment(const Environment& environment) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("REMOTE_HOST=") || text.starts_with("REMOTE_ADDR=")) continue;
    variables.emplace_back(text);
  }
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  return variables;
}

// waitpid with WNOHANG gives 0 only while the child runs. A child that has already ended is reaped
// by that first call and not signalled.
void KillAndReap(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

ServerRun RunServer(const Sandbox& sandbox, std::string_view input, const Environment& environment,
                    ServerBuild build) {
  ServerProcess server(sandbox, environment, build);
  // Send may queue part of a long input; Finish sends the rest while it reads the output.
  server.Send(input);
  return server.Finish();
}

void ExpectCleanExit(const ServerRun& run) {
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_FALSE(run.timed_out);
}

pid_t DeadPid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // runner.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

long PeakResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The name takes 6 characters, and stol skips the blanks and stops at the unit: "VmHWM:
    // 5120 kB" gives 5120.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  ADD_FAILURE() << "no VmHWM for process " << pid;
  return 0;
}

std::string Visible(std::string_view bytes) {
  std::string shown;
  for (const char c : bytes) {
    // Where char is signed, byte 0xE9 would be negative and print as ffffffe9; the cast keeps it
    // to two digits, "\xe9".
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') shown += "\\r";
    else if (c == '\n') shown += "\\n\n";
    else if (byte < 0x20 || byte >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      shown += hex;
    } else shown += c;
  }
  return shown;
}

}  // namespace orvendal::testing
