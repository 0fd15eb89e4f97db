/*
 * Runs servers that share the sandbox folder but see a machine of their own, with its host name,
 * PIDs, /proc and boot id. The test forks a host process, which enters new namespaces and forks
 * their first process; that one starts a server per session in RunHost. The exit codes travel back
 * up this chain to Finish. Killing the host process takes down the whole chain, which is how Kill
 * and the destructor clean up. The namespaces need root, so SimulatedHostsUnavailable gives the
 * reason when they cannot be made.
 */
#include "support/simulated_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <thread>

namespace orvendal::testing {
namespace {

// The kernel's boot id is the same in all namespaces, so RunHost mounts the host's own file over
// this path.
constexpr const char* kBootIdPath = "/proc/sys/kernel/random/boot_id";

// Exit codes of the host's processes when a step of the set-up fails.
constexpr int kNamespacesFailed = 120;
constexpr int kProcFailed = 121;
constexpr int kBootIdFailed = 122;

// Counts finished lines: "+OK a\r\n+OK" gives 1.
int CountLines(const std::string& text) {
  int lines = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
  return lines;
}

// Inside the host's PID namespace, as its first process: its own /proc and
// boot id, then one server per session; waits for them all and ends with 0
// when each ended with 0.
[[noreturn]] void RunHost(const std::string& root, const std::string& boot_file, const std::string& server_path,
                          const std::vector<int>& inputs, const std::vector<int>& outputs, uid_t run_as) {
  // The /proc inherited from outside still shows the outer PIDs, so a new one is mounted from
  // within the namespace. It has to come before the boot id, which it would otherwise cover.
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(kProcFailed);
  if (::mount(boot_file.c_str(), kBootIdPath, nullptr, MS_BIND, nullptr) != 0) ::_exit(kBootIdFailed);
  std::vector<pid_t> servers;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const pid_t server = ::fork();
    if (server == 0) {
      ::dup2(inputs[i], STDIN_FILENO);
      ::dup2(outputs[i], STDOUT_FILENO);
      ::dup2(outputs[i], STDERR_FILENO);  // anything on standard error shows in the answers
      if (::chdir(root.c_str()) != 0) ::_exit(126);
      // The group is changed first, because setgid would be refused once setuid has given up root.
      // A run_as of 0 leaves the server as root.
      if (run_as != 0 && (::setgid(run_as) != 0 || ::setuid(run_as) != 0)) ::_exit(125);
      char* argv[] = {const_cast<char*>(server_path.c_str()), nullptr};
      ::execv(server_path.c_str(), argv);
      ::_exit(127);
    }
    servers.push_back(server);
  }
  // A copy of an output kept here would hold back its end of file until the whole host ends. A
  // copy of an input would let writes to a server that has gone seem to work.
  for (const int fd : inputs) ::close(fd);
  for (const int fd : outputs) ::close(fd);
  bool clean = true;
  // Each server is waited for even after one has failed: this is the first process of the PID
  // namespace, and the kernel kills the others when it ends.
  for (const pid_t server : servers) {
    int status = -1;
    while (::waitpid(server, &status, 0) < 0 && errno == EINTR) {
    }
    clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ::_exit(clean ? 0 : 1);
}

}  // namespace

std::string ServerFor(const Sandbox& sandbox, uid_t run_as) {
  if (run_as == 0) return ORVENDAL_SANDBOX_SERVER;
  const std::filesystem::path copy = sandbox.Path("bin/orvendal-sandbox");
  std::error_code error;
  std::filesystem::create_directories(copy.parent_path(), error);
  // A copy from an earlier call is kept, as overwriting a program that is still running would
  // fail.
  std::filesystem::copy_file(ORVENDAL_SANDBOX_SERVER, copy, std::filesystem::copy_options::skip_existing, error);
  if (error) ADD_FAILURE() << "cannot copy the server: " << error.message();
  ::chmod(copy.parent_path().c_str(), 0755);
  ::chmod(copy.c_str(), 0755);
  return copy.string();
}

std::string SimulatedHostsUnavailable() {
  if (::geteuid() != 0) return "making UTS, PID and mount namespaces needs root";
  // The attempt is made in a child because unshare would move the test process itself into the new
  // namespaces.
  const pid_t probe = ::fork();
  if (probe == 0) ::_exit(::unshare(CLONE_NEWUTS | CLONE_NEWPID | CLONE_NEWNS) == 0 ? 0 : 1);
  int status = -1;
  ::waitpid(probe, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "unshare of UTS, PID and mount namespaces is refused here";
  return {};
}

HostSessions::HostSessions(const Sandbox& sandbox, const HostSpec& host, int count, uid_t run_as) {
  const std::string boot_file = sandbox.Path("etc/boot-id-" + host.name).string();
  // Written before the fork, since the file must exist when RunHost mounts it.
  sandbox.Write("etc/boot-id-" + host.name, host.boot_id + "\n");
  const std::string root = sandbox.Root().string();
  const std::string server_path = ServerFor(sandbox, run_as);
  std::vector<int> child_inputs;
  std::vector<int> child_outputs;
  for (int i = 0; i < count; ++i) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    sessions_.push_back({input[1], output[0], {}, false});
    child_inputs.push_back(input[0]);
    child_outputs.push_back(output[1]);
  }
  ::signal(SIGPIPE, SIG_IGN);

  host_pid_ = ::fork();
  if (host_pid_ == 0) {
    // The host's processes do not all call exec, so O_CLOEXEC is not enough. A write end left open
    // in one of them would keep a server from seeing the end of its input after CloseInput.
    for (const Session& session : sessions_) {
      ::close(session.input);
      ::close(session.output);
    }
    if (::unshare(CLONE_NEWUTS | CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(kNamespacesFailed);
    // Without private propagation the mounts made in RunHost could spread to the real system's
    // /proc.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNamespacesFailed);
    if (::sethostname(host.name.data(), host.name.size()) != 0) ::_exit(kNamespacesFailed);
    // CLONE_NEWPID applies to children and not to the caller, so this second fork creates the
    // namespace's first process.
    const pid_t first = ::fork();
    if (first == 0) {
      // The host ends when this process is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      RunHost(root, boot_file, server_path, child_inputs, child_outputs, run_as);
    }
    for (const int fd : child_inputs) ::close(fd);
    for (const int fd : child_outputs) ::close(fd);
    int status = -1;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  for (const int fd : child_inputs) ::close(fd);
  for (const int fd : child_outputs) ::close(fd);
  // Only the outputs become non-blocking. The inputs stay blocking, so Send waits for room in the
  // pipe.
  for (const Session& session : sessions_) {
    ::fcntl(session.output, F_SETFL, ::fcntl(session.output, F_GETFL) | O_NONBLOCK);
  }
  if (host_pid_ < 0) ADD_FAILURE() << "fork failed";
}

HostSessions::~HostSessions() {
  // Kill comes before the closing because it still reads the outputs.
  if (host_pid_ > 0) Kill();
  for (Session& session : sessions_) {
    if (session.input >= 0) ::close(session.input);
    if (session.output >= 0) ::close(session.output);
  }
}

void HostSessions::Send(int session, std::string_view bytes) {
  Session& s = sessions_.at(static_cast<std::size_t>(session));
  while (!bytes.empty() && s.input >= 0) {
    const ssize_t put = ::write(s.input, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    // SIGPIPE is ignored since the constructor, so the write fails instead and the remaining bytes
    // are dropped.
    if (put <= 0) break;  // the server has gone
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

void HostSessions::CloseInput(int session) {
  Session& s = sessions_.at(static_cast<std::size_t>(session));
  if (s.input >= 0) ::close(s.input);
  s.input = -1;
}

// A negative line count means reading to the end of the output. The count covers everything
// received since the start, so lines from earlier calls are included.
void HostSessions::Collect(Session& session, std::chrono::steady_clock::time_point deadline, int lines) {
  while (!session.ended && (lines < 0 || CountLines(session.received) < lines)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    pollfd wanted{session.output, POLLIN, 0};
    // A timeout and an interrupted poll both go back to the top, where the time left decides.
    if (::poll(&wanted, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(session.output, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      session.ended = true;
      return;
    }
    session.received.append(buffer, static_cast<std::size_t>(got));
  }
}

// Both the count and the result are cumulative: after ReadLines(0, 1) for a greeting, ReadLines(0,
// 2) waits for one more line and returns both.
std::string HostSessions::ReadLines(int session, int lines, std::chrono::milliseconds timeout) {
  Session& s = sessions_.at(static_cast<std::size_t>(session));
  Collect(s, std::chrono::steady_clock::now() + timeout, lines);
  return s.received;
}

bool HostSessions::Finish(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // All inputs are closed before any output is collected, so the sessions can end side by side
  // within the shared deadline.
  for (int i = 0; i < Count(); ++i) CloseInput(i);
  for (Session& session : sessions_) Collect(session, deadline, -1);
  bool ended = true;
  for (const Session& session : sessions_) ended = ended && session.ended;
  // An output still open at the deadline means a server may be running, and waiting for the host
  // could then block without end.
  if (!ended) {
    Kill();
    return false;
  }
  int status = -1;
  while (::waitpid(host_pid_, &status, 0) < 0 && errno == EINTR) {
  }
  host_pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status)) << "host status " << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void HostSessions::Kill() {
  if (host_pid_ <= 0) return;
  ::kill(host_pid_, SIGKILL);
  int status = -1;
  while (::waitpid(host_pid_, &status, 0) < 0 && errno == EINTR) {
  }
  host_pid_ = -1;
  // The servers are not children of the test and cannot be waited for. Their outputs reach the end
  // when they are gone, so reading up to it, for ten seconds at most, takes the place of waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (Session& session : sessions_) Collect(session, deadline, -1);
}

bool WaitForFlockFree(const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared lock is refused while another holds an exclusive one. If it is granted, the close
    // below releases it again.
    const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);
    if (free) return true;
    // Checked after the attempt, so a timeout of 0 still makes one try. A file that cannot be
    // opened gives false at once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace orvendal::testing
