// Lab hosts are namespaces built by tests/lab/lab.sh; this file starts that
// script and the programs run inside the hosts, and owns their clean-up.
#include "support/lab.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include <gtest/gtest.h>

namespace brelk::test {
namespace {

constexpr const char *kIp = "/usr/sbin/ip";

std::string Dirname(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// BRELK_SOURCE_DIR wins when set and not empty. Otherwise two Dirname steps take
// /src/tests/support/lab.cc to /src/tests, to which the script's place is added.
std::string LabScriptPath() {
  if (const char *src = getenv("BRELK_SOURCE_DIR"); src != nullptr && *src != '\0') {
    return std::string(src) + "/tests/lab/lab.sh";
  }
  // CMake compiles with absolute source paths.
  return Dirname(Dirname(__FILE__)) + "/lab/lab.sh";
}

// Monotonic time, so a change of the wall clock cannot stretch or cut short the deadlines built on
// it.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the time left back into ts, so a sleep broken by a signal resumes instead of
  // starting over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Follows the shell convention: exit code 3 stays 3, and death by SIGKILL (9) becomes 137.
int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Starts argv[0] (a path) with stdout+stderr into outFd and stdin from
// /dev/null, as the leader of its own process group. Returns the pid or -1.
pid_t StartProcess(const std::vector<std::string> &argv, int outFd) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow argv's strings, which outlive the fork; execv does not write to them.
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) return -1;
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // Linux sends this signal when the thread that forked ends, not only when the whole process
    // does. Processes must therefore be started from a thread that outlives them.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal will come; the changed parent pid
    // reveals that, and the child leaves by itself.
    if (getppid() != parent) _exit(127);
    dup2(devNull, 0);
    dup2(outFd, 1);
    // Both outputs share one open file and so one write position, which keeps them from
    // overwriting each other.
    dup2(outFd, 2);
    // Sockets and files the test process holds must not leak into hosts.
    close_range(3, UINT_MAX, 0);
    execv(args[0], args.data());
    static const char kMsg[] = "lab: exec failed\n";
    (void)!write(2, kMsg, sizeof kMsg - 1);
    // _exit skips the exit handlers and stdio buffers that the child inherited from the test
    // process.
    _exit(127);
  }
  close(devNull);
  if (pid > 0) setpgid(pid, pid);  // also in the parent: no race with Kill
  return pid;
}

// The name is removed at once, so the file vanishes with its last descriptor, even after a crash.
// Unlike a pipe, a file never blocks a child that writes a lot, and it can be read again from the
// start.
int NewOutputFile() {
  char path[] = "/tmp/brelk-lab-out-XXXXXX";
  const int fd = mkostemp(path, O_CLOEXEC);
  if (fd >= 0) unlink(path);
  return fd;
}

// Keeps the prefixes of several labs in one process apart; the pid does the same between
// processes.
std::atomic<int> g_labSerial{0};

}  // namespace

// ---- LabProcess ----

LabProcess::~LabProcess() {
  // Leaves no running child or zombie behind when the last owner lets go.
  if (!reaped_) {
    Kill(SIGKILL);
    Wait(-1);
  }
  if (outputFd_ >= 0) close(outputFd_);
}

// A negative timeout blocks until the process ends, and 0 checks once. *status is written only
// when the result is true. After reaping, further calls return the stored status at once.
bool LabProcess::Wait(int timeoutMs, int *status) {
  const int64_t deadline = NowMs() + timeoutMs;
  while (!reaped_) {
    int raw = 0;
    const pid_t r = waitpid(pid_, &raw, timeoutMs < 0 ? 0 : WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = DecodeStatus(raw);
      break;
    }
    if (r < 0 && errno != EINTR) {  // not our child any more: nothing to wait for
      reaped_ = true;
      status_ = -1;
      break;
    }
    if (timeoutMs >= 0) {
      if (NowMs() >= deadline) return false;
      SleepMs(5);
    }
  }
  if (status != nullptr) *status = status_;
  return true;
}

void LabProcess::Kill(int sig) {
  // The negative pid signals the whole process group, so children of the started program are hit
  // too. After reaping, the number may belong to something else, hence the check.
  if (!reaped_) kill(-pid_, sig);
}

// Not a pure query: if the process has exited, this call reaps it and stores its status.
bool LabProcess::Running() { return !Wait(0); }

std::string LabProcess::Output() const {
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    // pread keeps its own offset. A plain read or lseek would move the position shared with the
    // child and make it write in the wrong place.
    const ssize_t n = pread(outputFd_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

bool LabProcess::WaitForOutput(const std::string &text, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    // Searches the whole output each time, so text printed before the call counts as well.
    if (Output().find(text) != std::string::npos) return true;
    // Reaped first, then read once more: output written just before exit counts.
    if (!Running()) return Output().find(text) != std::string::npos;
    if (NowMs() >= deadline) return false;
    SleepMs(5);
  }
}

// ---- Lab ----

LabResult Lab::RunScript(const std::vector<std::string> &args) {
  LabResult result;
  std::vector<std::string> argv{"/bin/bash", LabScriptPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  const int fd = NewOutputFile();
  if (fd < 0) {
    result.output = "cannot create output file";
    return result;
  }
  const pid_t pid = StartProcess(argv, fd);
  if (pid < 0) {
    close(fd);
    result.output = "cannot start lab.sh";
    return result;
  }
  // From here proc owns both the pid and the descriptor; the error paths above still had to close
  // fd by hand.
  LabProcess proc(pid, fd);
  // A script that hangs is killed after 60 seconds, and the second Wait fills in the status of
  // that death, so a timeout does not look like success.
  if (!proc.Wait(60000, &result.status)) {
    proc.Kill(SIGKILL);
    proc.Wait(-1, &result.status);
  }
  result.output = proc.Output();
  return result;
}

Lab::Lab(int hosts) {
  prefix_ = "brelk-lab-" + std::to_string(getpid()) + "-" + std::to_string(g_labSerial++);
  if (geteuid() != 0) {
    Fail("the test lab needs root (network namespaces); run the suite as root");
    return;
  }
  // The upper limit keeps the last part of each host's address, which is i + 1, within one octet.
  if (hosts < 1 || hosts > 200) {
    Fail("bad host count " + std::to_string(hosts));
    return;
  }
  built_ = true;  // from here on the destructor removes whatever was made
  const LabResult up = RunScript({"up", prefix_, std::to_string(hosts)});
  if (up.status != 0) {
    Fail("cannot build the lab (lab.sh up, status " + std::to_string(up.status) +
         "): " + up.output);
    return;
  }
  for (int i = 0; i < hosts; ++i) {
    LabHost h;
    h.index_ = i;
    h.netns_ = prefix_ + "-h" + std::to_string(i);
    h.address_ = "10.251.0." + std::to_string(i + 1);
    in_addr a{};
    inet_pton(AF_INET, h.address_.c_str(), &a);
    // In network byte order, as inet_pton stores it.
    h.addressN_ = a.s_addr;
    hosts_.push_back(h);
  }
  // Set last, so SetLoss and Spawn refuse to work on a lab that was only partly built.
  ok_ = true;
}

Lab::~Lab() {
  // All are signalled before any is waited for, so they end side by side. They must be gone before
  // the script takes the namespaces down.
  for (auto &p : processes_) p->Kill(SIGKILL);
  for (auto &p : processes_) p->Wait(-1);
  processes_.clear();
  if (built_) {
    const LabResult down = RunScript({"down", prefix_});
    // The trailing dash keeps the match exact: without it, a prefix ending in 1 would also match
    // the namespaces of the lab ending in 10.
    if (down.status != 0 || !Namespaces(prefix_ + "-").empty()) {
      ADD_FAILURE() << "lab: namespaces of " << prefix_ << " not removed: " << down.output;
    }
  }
}

void Lab::Fail(const std::string &why) {
  error_ = why;
  ok_ = false;
  // ADD_FAILURE marks the test as failed but does not leave the function, so callers of Fail
  // return by themselves.
  ADD_FAILURE() << "lab: " << why;
}

// Bad arguments or an unbuilt lab give just false; a failing script also marks the test as failed.
bool Lab::SetLoss(int i, int pct, TaskCopies task) {
  if (!ok_ || i < 0 || i >= size() || pct < 0 || pct > 100) return false;
  std::vector<std::string> args = {"loss", prefix_, std::to_string(i), std::to_string(pct)};
  if (task == TaskCopies::kSpared) args.push_back("spare-task");
  if (task == TaskCopies::kLostWhenSentToAGroup) args.push_back("drop-group-task");
  const LabResult r = RunScript(args);
  if (r.status != 0) {
    ADD_FAILURE() << "lab: cannot set loss on host " << i << ": " << r.output;
    return false;
  }
  return true;
}

std::shared_ptr<LabProcess> Lab::Spawn(int i, const std::vector<std::string> &argv) {
  if (!ok_ || i < 0 || i >= size() || argv.empty()) return nullptr;
  // ip enters the namespace and then execs the program in its own place, so the pid and process
  // group from StartProcess are the program's.
  std::vector<std::string> full{kIp, "netns", "exec", host(i).netns()};
  full.insert(full.end(), argv.begin(), argv.end());
  const int fd = NewOutputFile();
  if (fd < 0) return nullptr;
  const pid_t pid = StartProcess(full, fd);
  if (pid < 0) {
    close(fd);
    return nullptr;
  }
  std::shared_ptr<LabProcess> p(new LabProcess(pid, fd));
  // The lab keeps its own reference, so the process runs on until it exits or the lab ends, even
  // if the caller drops the returned pointer.
  processes_.push_back(p);
  return p;
}

LabResult Lab::Run(int i, const std::vector<std::string> &argv, int timeoutMs) {
  LabResult result;
  std::shared_ptr<LabProcess> p = Spawn(i, argv);
  if (!p) {
    result.output = "lab: cannot start process";
    return result;
  }
  // On a timeout the group is killed, and the caller gets the output so far with the status of the
  // kill, 137 for SIGKILL.
  if (!p->Wait(timeoutMs, &result.status)) {
    p->Kill(SIGKILL);
    p->Wait(-1, &result.status);
  }
  result.output = p->Output();
  // Finished and reaped: no need to keep its output file open until the end.
  processes_.erase(std::find(processes_.begin(), processes_.end(), p));
  return result;
}

std::vector<std::string> Lab::Namespaces(const std::string &prefix) {
  std::vector<std::string> names;
  // `ip netns add` keeps one bind-mount file per namespace here.
  const std::string dir = "/run/netns";
  // If the directory cannot be opened, the list is simply empty.
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

std::string Lab::ScriptPath() { return LabScriptPath(); }

std::string Lab::ProgramPath(const std::string &name) {
  // Test programs are built next to the test executables.
  char self[PATH_MAX];
  // readlink adds no terminator, so one byte is held back for the zero written below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    const std::string candidate = Dirname(self) + "/" + name;
    // A candidate that is missing or not executable falls through to BRELK_BUILD_DIR, whose path
    // is returned without such a test.
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  if (const char *build = getenv("BRELK_BUILD_DIR"); build != nullptr && *build != '\0') {
    return std::string(build) + "/tests/" + name;
  }
  return name;
}

}  // namespace brelk::test
