#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/sandbox.h"

namespace orvendal::testing {

// A host as the server sees it: its node name and its boot id.
struct HostSpec {
  std::string name;
  std::string boot_id;
};

// The sandbox server that the account run_as can start (0: root): the build
// folder may lie in a folder only its owner can enter, so another account
// gets its own copy in the sandbox.
[[nodiscard]] std::string ServerFor(const Sandbox& sandbox, uid_t run_as);

// Whether this process may make the namespaces of a simulated host (it
// needs root); the reason when not.
[[nodiscard]] std::string SimulatedHostsUnavailable();

// Sandbox servers started together on one simulated host: a process in new
// UTS, PID and mount namespaces with the host's name, a /proc of its own and
// the host's boot id bound over /proc/sys/kernel/random/boot_id. Every
// server is started at once and waits for its input; all of them die with
// the host.
class HostSessions {
 public:
  // run_as: the user and group id the servers run as (0: stay root).
  HostSessions(const Sandbox& sandbox, const HostSpec& host, int count, uid_t run_as = 0);
  ~HostSessions();
  HostSessions(const HostSessions&) = delete;
  HostSessions& operator=(const HostSessions&) = delete;

  [[nodiscard]] int Count() const { return static_cast<int>(sessions_.size()); }
  void Send(int session, std::string_view bytes);
  void CloseInput(int session);
  // Output of one session until it holds that many CR LF lines in all, or it
  // ends, or the time runs out; returns the whole output so far.
  std::string ReadLines(int session, int lines, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes every input and waits for the host to end; true when every
  // server ended by itself with status 0.
  bool Finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGKILL to the host: every server of it dies at once, as in a crash.
  // Returns when their outputs have ended.
  void Kill();

 private:
  struct Session {
    int input = -1;
    int output = -1;
    std::string received;
    bool ended = false;
  };
  void Collect(Session& session, std::chrono::steady_clock::time_point deadline, int lines);

  pid_t host_pid_ = -1;
  std::vector<Session> sessions_;
};

// Waits until nobody holds an flock on the file (a killed session's lock is
// released as its process is torn down); false when the time ran out.
bool WaitForFlockFree(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace orvendal::testing
