// The platform the fuzz targets run on: the fake platform with sockets that
// exist only in memory, a sandbox drive and path invariants.
//
// Contract:
// - Sockets: every socket call succeeds without touching the network. A
//   receive on the socket set with FeedSocket takes the next scripted
//   datagram (running the before-each hook first); when the script is empty
//   the on-empty hook runs and the receive fails. Receives on any other
//   socket fail. Sends succeed and are only counted.
// - Files: drive T: is a fresh temporary folder (removed at exit). Any file
//   or directory call for a path off T: or with a ".." component fails
//   without touching the file system, so nothing the fuzzer invents escapes.
// - Invariant: when a path guard is set, every OpenFile, CreateDirectory and
//   OpenRootDirectory must name a path the guard accepts; otherwise the process aborts with
//   the path, which libFuzzer reports as a crash.
// - Debug texts and window messages are dropped (no growth over millions of
//   runs). Made once per process and handed to the objects it drives; the sandbox
//   folder is removed when the process exits normally.
#ifndef BRELK_FUZZ_FUZZ_PLATFORM_H_
#define BRELK_FUZZ_FUZZ_PLATFORM_H_

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "datagram_script.h"
#include "support/fake_platform.h"

namespace brelk::fuzz {

class FuzzPlatform : public test::FakePlatform {
 public:
  FuzzPlatform();
  ~FuzzPlatform() override;

  // The native folder behind T:.
  const std::string &sandbox() const { return sandbox_; }
  // Removes everything below the sandbox folder.
  void ClearSandbox();

  // kAnySocket feeds every socket's receives.
  static constexpr Socket kAnySocket = -1;
  void FeedSocket(Socket s, std::deque<ScriptedDatagram> script, std::vector<SockAddr> sources);
  void SetBeforeEach(std::function<void()> hook) { before_each_ = std::move(hook); }
  void SetOnEmpty(std::function<void()> hook) { on_empty_ = std::move(hook); }
  // guard(path, is_directory) is true when the call may name path.
  void SetPathGuard(std::function<bool(const std::string &, bool)> guard);
  uint64_t SendCount() const { return sends_.load(); }

  bool SocketStartup() override { return true; }
  void SocketCleanup() override {}
  Socket OpenUdpSocket() override { return next_socket_.fetch_add(1); }
  bool SetReuseAddress(Socket) override { return true; }
  bool SetReceiveBuffer(Socket, int) override { return true; }
  bool Bind(Socket, const SockAddr &) override { return true; }
  bool SetMulticastInterface(Socket, uint32_t) override { return true; }
  bool JoinGroup(Socket, uint32_t, uint32_t) override { return true; }
  bool LeaveGroup(Socket, uint32_t, uint32_t) override { return true; }
  bool SetMulticastTtl(Socket, int) override { return true; }
  bool SetNonBlocking(Socket) override { return true; }
  bool SendTo(Socket, const void *, size_t, const SockAddr &) override;
  int ReceiveFrom(Socket s, void *buf, size_t cap, SockAddr *from) override;
  bool WaitReadable(Socket s, uint32_t timeout_ms) override;
  void CloseSocket(Socket) override {}

  std::unique_ptr<File> OpenFile(const std::string &path, FileMode mode) override;
  bool CreateDirectory(const std::string &path) override;
  PathKind QueryPath(const std::string &path) override;
  bool ListDirectory(const std::string &path, std::vector<DirEntry> *entries) override;
  // The root's path is checked like a directory's; below it the Directory
  // itself keeps every name beneath.
  FsStatus OpenRootDirectory(const std::string &path, RootKind kind,
                             std::unique_ptr<Directory> *out) override;

  void DebugOutput(const char *) override {}
  bool PostMessage(HWND, uint32_t, uintptr_t, intptr_t) override { return true; }

 private:
  bool InSandbox(const std::string &path) const;
  void Check(const std::string &path, bool is_directory);

  std::string sandbox_;
  std::atomic<Socket> next_socket_{1000};
  std::atomic<uint64_t> sends_{0};
  std::mutex feed_mu_;
  Socket fed_ = kNoSocket;
  std::deque<ScriptedDatagram> script_;
  std::vector<SockAddr> sources_;
  std::function<void()> before_each_, on_empty_;
  std::mutex guard_mu_;
  std::function<bool(const std::string &, bool)> guard_;
};

// True when a component of path (split at '\\' and '/') is two or more dots.
bool HasDotDotComponent(const std::string &path);

}  // namespace brelk::fuzz

#endif  // BRELK_FUZZ_FUZZ_PLATFORM_H_
