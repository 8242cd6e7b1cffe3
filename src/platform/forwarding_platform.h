// A Platform that forwards every call to another one. Tests derive from it
// and override only the calls they want to break or observe.
#ifndef BRELK_PLATFORM_FORWARDING_PLATFORM_H_
#define BRELK_PLATFORM_FORWARDING_PLATFORM_H_

#include <utility>

#include "platform/platform.h"

namespace brelk {

class ForwardingPlatform : public Platform {
 public:
  explicit ForwardingPlatform(Platform *target) : target_(target) {}
  Platform *target() const { return target_; }
  // TRANSITIONAL: target nullptr forwards to the installed platform
  // (GetPlatform) at each call, for the module's objects while tests still
  // install theirs.
  Platform *Target() const { return target_ != nullptr ? target_ : GetPlatform(); }

  bool SocketStartup() override { return Target()->SocketStartup(); }
  void SocketCleanup() override { Target()->SocketCleanup(); }
  Socket OpenUdpSocket() override { return Target()->OpenUdpSocket(); }
  bool SetReuseAddress(Socket s) override { return Target()->SetReuseAddress(s); }
  bool SetReceiveBuffer(Socket s, int bytes) override { return Target()->SetReceiveBuffer(s, bytes); }
  bool Bind(Socket s, const SockAddr &local) override { return Target()->Bind(s, local); }
  bool SetMulticastInterface(Socket s, uint32_t iface) override { return Target()->SetMulticastInterface(s, iface); }
  bool JoinGroup(Socket s, uint32_t group, uint32_t iface) override { return Target()->JoinGroup(s, group, iface); }
  bool LeaveGroup(Socket s, uint32_t group, uint32_t iface) override { return Target()->LeaveGroup(s, group, iface); }
  bool SetMulticastTtl(Socket s, int ttl) override { return Target()->SetMulticastTtl(s, ttl); }
  bool SetNonBlocking(Socket s) override { return Target()->SetNonBlocking(s); }
  bool SendTo(Socket s, const void *data, size_t n, const SockAddr &to) override { return Target()->SendTo(s, data, n, to); }
  int ReceiveFrom(Socket s, void *buf, size_t cap, SockAddr *from) override { return Target()->ReceiveFrom(s, buf, cap, from); }
  bool WaitReadable(Socket s, uint32_t timeout_ms) override { return Target()->WaitReadable(s, timeout_ms); }
  void CloseSocket(Socket s) override { Target()->CloseSocket(s); }
  std::unique_ptr<Thread> StartThread(std::function<void()> body, ThreadPriority priority) override { return Target()->StartThread(std::move(body), priority); }
  uint64_t NowMs() override { return Target()->NowMs(); }
  void SleepMs(uint32_t ms) override { Target()->SleepMs(ms); }
  uint64_t NowUs() override { return Target()->NowUs(); }
  void SleepUs(uint32_t us) override { Target()->SleepUs(us); }
  void Yield() override { Target()->Yield(); }
  std::chrono::nanoseconds RealDuration(uint32_t ms) override { return Target()->RealDuration(ms); }
  std::unique_ptr<File> OpenFile(const std::string &path, FileMode mode) override { return Target()->OpenFile(path, mode); }
  PathKind QueryPath(const std::string &path) override { return Target()->QueryPath(path); }
  bool ListDirectory(const std::string &path, std::vector<DirEntry> *entries) override { return Target()->ListDirectory(path, entries); }
  bool CreateDirectory(const std::string &path) override { return Target()->CreateDirectory(path); }
  FsStatus OpenRootDirectory(const std::string &path, RootKind kind, std::unique_ptr<Directory> *out) override { return Target()->OpenRootDirectory(path, kind, out); }
  DriveType GetDriveType(const std::string &root) override { return Target()->GetDriveType(root); }
  bool GetFreeBytes(const std::string &root, uint64_t *free_bytes) override { return Target()->GetFreeBytes(root, free_bytes); }
  bool GetRunningAccountName(std::string *name) override { return Target()->GetRunningAccountName(name); }
  bool GetComputerName(std::string *name) override { return Target()->GetComputerName(name); }
  bool ReadSetting(const std::string &key, const std::string &value, std::string *out) override { return Target()->ReadSetting(key, value, out); }
  SpecialFolderStatus GetSpecialFolderPath(int csidl, std::string *path) override { return Target()->GetSpecialFolderPath(csidl, path); }
  std::string CodePageRoundTrip(const std::string &text) override { return Target()->CodePageRoundTrip(text); }
  int CheckPlatform() override { return Target()->CheckPlatform(); }
  PlatformError LastError() override { return Target()->LastError(); }
  void ClearLastError() override { Target()->ClearLastError(); }
  void DebugOutput(const char *text) override { Target()->DebugOutput(text); }
  bool PostMessage(HWND hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) override { return Target()->PostMessage(hwnd, message, wparam, lparam); }

 private:
  Platform *target_;
};

// TRANSITIONAL: a platform that forwards to whichever is installed at each
// call (GetPlatform), for objects made before a test installs its own.
inline Platform &InstalledPlatform() {
  static ForwardingPlatform installed(nullptr);
  return installed;
}

}  // namespace brelk

#endif  // BRELK_PLATFORM_FORWARDING_PLATFORM_H_
