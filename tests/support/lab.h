// Test lab of N hosts for tests that need several machines on one segment.
//
// Each host is its own network namespace with loopback up and one interface
// eth0 = 10.251.0.<i+1>/24, joined to the others through a bridge (multicast
// snooping off, so multicast floods to every host) and routing 224.0.0.0/4 via
// eth0. Nothing is added to the machine's own network. Programs run inside a
// host with Run (waits) or Spawn (background); their stdout and stderr are
// captured together.
//
// Contract:
// - Needs root. When not root or when set-up fails the constructor records a
//   gtest failure with the reason and ok() is false; use ASSERT_TRUE(lab.ok()).
// - The destructor kills (SIGKILL to each process group) and reaps every
//   spawned process still running, then deletes all namespaces of the lab.
//   Namespaces left by a lab whose process died are removed by the next Lab.
// - Spawned processes also die when the thread that spawned them exits (they
//   get SIGKILL as parent-death signal), so spawn from the test's own thread.
// - Not thread-safe: use one Lab from one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brelk::test {

// Exit status of a finished process: its exit code, or 128 + signal number
// when a signal ended it (as a shell reports it). -1: could not run / unknown.
struct LabResult {
  int status = -1;
  std::string output;  // stdout and stderr, interleaved as written
};

class LabProcess {
 public:
  ~LabProcess();  // kills and reaps the process group if still running
  LabProcess(const LabProcess &) = delete;
  LabProcess &operator=(const LabProcess &) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to timeoutMs (-1: forever) for the process to end. Returns true
  // and fills *status (see LabResult) when it has ended.
  bool Wait(int timeoutMs, int *status = nullptr);
  // Sends sig to the process and everything it started (its process group).
  void Kill(int sig);
  bool Running();
  // Everything written so far.
  std::string Output() const;
  // Waits up to timeoutMs until Output() contains text; false on time-out or
  // when the process ended without writing it.
  bool WaitForOutput(const std::string &text, int timeoutMs);

 private:
  friend class Lab;
  LabProcess(pid_t pid, int outputFd) : pid_(pid), outputFd_(outputFd) {}
  pid_t pid_;
  int outputFd_;
  bool reaped_ = false;
  int status_ = -1;
};

class LabHost {
 public:
  int index() const { return index_; }
  const std::string &netns() const { return netns_; }
  const std::string &address() const { return address_; }  // "10.251.0.<i+1>"
  uint32_t address_n() const { return addressN_; }          // network order

 private:
  friend class Lab;
  int index_ = 0;
  std::string netns_;
  std::string address_;
  uint32_t addressN_ = 0;
};

class Lab {
 public:
  explicit Lab(int hosts);
  ~Lab();
  Lab(const Lab &) = delete;
  Lab &operator=(const Lab &) = delete;

  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }
  // Namespace names of this lab all start with prefix() + "-".
  const std::string &prefix() const { return prefix_; }
  int size() const { return static_cast<int>(hosts_.size()); }
  const LabHost &host(int i) const { return hosts_.at(static_cast<size_t>(i)); }

  // What the loss does to task announcements (PKT_TASK) arriving at a host.
  enum class TaskCopies {
    kLikeAnyPacket,
    // Always arrive: for tests that need every receiver in a lossy task.
    kSpared,
    // Those sent to a multicast group never arrive (with pct 0 too); one
    // sent to the host alone is treated like any packet.
    kLostWhenSentToAGroup,
  };
  // Drops pct percent (0..100) of IPv4 datagrams arriving at host i; 0 ends it
  // (see lab.sh).
  bool SetLoss(int i, int pct, TaskCopies task = TaskCopies::kLikeAnyPacket);
  // Runs argv inside host i and waits; killed (status 128+9) after timeoutMs.
  LabResult Run(int i, const std::vector<std::string> &argv, int timeoutMs = 60000);
  // Starts argv inside host i in the background; nullptr if it cannot start.
  std::shared_ptr<LabProcess> Spawn(int i, const std::vector<std::string> &argv);

  // Names of all network namespaces that start with prefix.
  static std::vector<std::string> Namespaces(const std::string &prefix);
  // Path of tests/lab/lab.sh, which builds and removes the namespaces.
  static std::string ScriptPath();
  // Path of a test program built from tests/programs/<name>.cc.
  static std::string ProgramPath(const std::string &name);

 private:
  void Fail(const std::string &why);
  // Runs tests/lab/lab.sh with args and waits for it.
  static LabResult RunScript(const std::vector<std::string> &args);
  std::string prefix_;
  std::vector<LabHost> hosts_;
  std::vector<std::shared_ptr<LabProcess>> processes_;
  bool ok_ = false;
  bool built_ = false;
  std::string error_;
};

}  // namespace brelk::test
