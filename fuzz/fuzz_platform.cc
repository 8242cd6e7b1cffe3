/*
 * Replaces the network with a queue of datagrams in memory and keeps file calls inside a temporary
 * folder. ReceiveFrom takes from the queue that FeedSocket fills, while WaitReadable only looks at
 * it. Calls that open or create go through the path guard first, which aborts, then through the
 * sandbox test, which merely fails, and only then reach the fake platform.
 */
#include "fuzz_platform.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "brelk.h"

namespace brelk::fuzz {

// "T:\a\..\b" splits into "T:", "a", ".." and "b" and is refused; "." and "a..b" pass.
bool HasDotDotComponent(const std::string &path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.size() >= 2 && part.find_first_not_of('.') == std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

namespace {

// The targets keep their platform for the whole process; the sandbox goes
// when the fuzzer exits normally.
std::vector<std::string> g_sandboxes;

void RemoveSandboxes() {
  std::error_code ec;
  for (const std::string &dir : g_sandboxes) std::filesystem::remove_all(dir, ec);
}

}  // namespace

// mkdtemp fills in the template in place, so it has to be a writable array.
FuzzPlatform::FuzzPlatform() {
  char tmpl[] = "/tmp/brelk-fuzz-XXXXXX";
  const char *made = mkdtemp(tmpl);
  if (made == nullptr) {
    std::fprintf(stderr, "cannot make the sandbox folder\n");
    abort();
  }
  sandbox_ = made;
  // One exit handler covers the whole list, so it is registered only while the list is still
  // empty.
  if (g_sandboxes.empty()) std::atexit(RemoveSandboxes);
  g_sandboxes.push_back(sandbox_);
  BrelkMapDrive('T', sandbox_.c_str());
  SetDriveType(DriveType::kFixed);
}

FuzzPlatform::~FuzzPlatform() {
  BrelkMapDrive('T', nullptr);
  std::error_code ec;
  std::filesystem::remove_all(sandbox_, ec);
}

// Deletes the children but keeps the folder itself, because T: stays mapped to it between runs.
void FuzzPlatform::ClearSandbox() {
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(sandbox_, ec))
    std::filesystem::remove_all(e.path(), ec);
}

void FuzzPlatform::FeedSocket(Socket s, std::deque<ScriptedDatagram> script,
                              std::vector<SockAddr> sources) {
  std::lock_guard<std::mutex> l(feed_mu_);
  fed_ = s;
  script_ = std::move(script);
  sources_ = std::move(sources);
}

void FuzzPlatform::SetPathGuard(std::function<bool(const std::string &, bool)> guard) {
  std::lock_guard<std::mutex> l(guard_mu_);
  guard_ = std::move(guard);
}

bool FuzzPlatform::SendTo(Socket, const void *, size_t, const SockAddr &) {
  ++sends_;
  return true;
}

// Returns the byte count, cut to cap, or -1 when there is nothing to deliver; an empty datagram
// gives 0.
int FuzzPlatform::ReceiveFrom(Socket s, void *buf, size_t cap, SockAddr *from) {
  ScriptedDatagram d;
  std::function<void()> hook;
  bool empty;
  {
    std::lock_guard<std::mutex> l(feed_mu_);
    if (s != fed_ && fed_ != kAnySocket) return -1;
    empty = script_.empty();
    if (!empty) {
      d = std::move(script_.front());
      script_.pop_front();
    }
    // The hook is copied under the lock and run after its release, so it can call FeedSocket
    // without deadlock.
    hook = empty ? on_empty_ : before_each_;
  }
  if (hook) hook();
  if (empty) return -1;
  {
    std::lock_guard<std::mutex> l(feed_mu_);
    if (sources_.empty()) return -1;
    // The index wraps: source 3 with two addresses picks address 1.
    if (from != nullptr) *from = sources_[static_cast<size_t>(d.source) % sources_.size()];
  }
  size_t n = std::min(cap, d.bytes.size());
  if (n != 0) std::memcpy(buf, d.bytes.data(), n);
  return static_cast<int>(n);
}

// Answers at once and ignores the timeout, so an empty script costs no waiting.
bool FuzzPlatform::WaitReadable(Socket s, uint32_t) {
  std::lock_guard<std::mutex> l(feed_mu_);
  return (s == fed_ || fed_ == kAnySocket) && !script_.empty();
}

// Needs the backslash after the colon, so "T:" and "T:x" are refused and "T:\" passes.
bool FuzzPlatform::InSandbox(const std::string &path) const {
  return path.size() >= 3 && (path[0] == 'T' || path[0] == 't') && path[1] == ':' &&
         path[2] == '\\' && !HasDotDotComponent(path);
}

// The guard runs with guard_mu_ held, so it must not call SetPathGuard or a checked file call on
// this object.
void FuzzPlatform::Check(const std::string &path, bool is_directory) {
  std::lock_guard<std::mutex> l(guard_mu_);
  if (guard_ && !guard_(path, is_directory)) {
    std::fprintf(stderr, "path outside the target: %s (%s)\n", path.c_str(),
                 is_directory ? "directory" : "file");
    abort();
  }
}

std::unique_ptr<File> FuzzPlatform::OpenFile(const std::string &path, FileMode mode) {
  Check(path, false);
  if (!InSandbox(path)) return nullptr;
  return FakePlatform::OpenFile(path, mode);
}

bool FuzzPlatform::CreateDirectory(const std::string &path) {
  Check(path, true);
  if (!InSandbox(path)) return false;
  return FakePlatform::CreateDirectory(path);
}

FsStatus FuzzPlatform::OpenRootDirectory(const std::string &path, RootKind kind,
                                         std::unique_ptr<Directory> *out) {
  Check(path, true);
  if (!InSandbox(path)) return FsStatus::kMissing;
  return FakePlatform::OpenRootDirectory(path, kind, out);
}

// Queries and listings skip the guard; outside the sandbox they find nothing.
PathKind FuzzPlatform::QueryPath(const std::string &path) {
  if (!InSandbox(path)) return PathKind::kMissing;
  return FakePlatform::QueryPath(path);
}

bool FuzzPlatform::ListDirectory(const std::string &path, std::vector<DirEntry> *entries) {
  if (!InSandbox(path)) return false;
  return FakePlatform::ListDirectory(path, entries);
}

}  // namespace brelk::fuzz
