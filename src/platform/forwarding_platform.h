// A Platform that forwards every call to another one. Tests derive from it
// and override only the calls they want to break or observe.
#ifndef BRELK_PLATFORM_FORWARDING_PLATFORM_H_
#define BRELK_PLATFORM_FORWARDING_PLATFORM_H_

#include <utility>

#include "platform/platform.h"

namespace brelk {

// Each override is one call on the target with the same arguments, so replacing one method in a
// derived class leaves the others answering as the target does. SendBatch and ReceiveBatch are not
// overridden: the base versions run on this object and go through its SendTo and ReceiveFrom, so
// overrides of those two also meet batched datagrams. Calls the target makes on itself do not come
// back through this object.
class ForwardingPlatform : public Platform {
 public:
  explicit ForwardingPlatform(Platform *target) : target_(target) {}
  Platform *target() const { return target_; }

  bool SocketStartup() override { return target_->SocketStartup(); }
  void SocketCleanup() override { target_->SocketCleanup(); }
  Socket OpenUdpSocket() override { return target_->OpenUdpSocket(); }
  bool SetReuseAddress(Socket s) override { return target_->SetReuseAddress(s); }
  bool SetReceiveBuffer(Socket s, int bytes) override { return target_->SetReceiveBuffer(s, bytes); }
  bool Bind(Socket s, const SockAddr &local) override { return target_->Bind(s, local); }
  bool SetMulticastInterface(Socket s, uint32_t iface) override { return target_->SetMulticastInterface(s, iface); }
  bool JoinGroup(Socket s, uint32_t group, uint32_t iface) override { return target_->JoinGroup(s, group, iface); }
  bool LeaveGroup(Socket s, uint32_t group, uint32_t iface) override { return target_->LeaveGroup(s, group, iface); }
  bool SetMulticastTtl(Socket s, int ttl) override { return target_->SetMulticastTtl(s, ttl); }
  // The base class has a default that answers false; without this override the wrapper would hide
  // an answer the target can give.
  bool SourceAddressTowards(const SockAddr &to, uint32_t *local) override {
    return target_->SourceAddressTowards(to, local);
  }
  bool SetNonBlocking(Socket s) override { return target_->SetNonBlocking(s); }
  // The base SendBatch stops at the first false from here: if a derived class fails the third of
  // five datagrams, two have been sent and the last two are never tried.
  bool SendTo(Socket s, const void *data, size_t n, const SockAddr &to) override { return target_->SendTo(s, data, n, to); }
  bool EnableSendOffload(Socket s) override { return target_->EnableSendOffload(s); }
  bool EnableReceiveOffload(Socket s) override { return target_->EnableReceiveOffload(s); }
  int ReceiveFrom(Socket s, void *buf, size_t cap, SockAddr *from) override { return target_->ReceiveFrom(s, buf, cap, from); }
  bool WaitReadable(Socket s, uint32_t timeout_ms) override { return target_->WaitReadable(s, timeout_ms); }
  void CloseSocket(Socket s) override { target_->CloseSocket(s); }
  // The body is taken by value, so it is moved on to the target instead of being copied again.
  std::unique_ptr<Thread> StartThread(std::function<void()> body, ThreadPriority priority) override { return target_->StartThread(std::move(body), priority); }
  uint64_t NowMs() override { return target_->NowMs(); }
  void SleepMs(uint32_t ms) override { target_->SleepMs(ms); }
  // Asks the target and not this object's NowMs, so a derived class that changes the clock must
  // override NowMs and NowUs together, and likewise SleepMs, SleepUs and RealDuration, or the
  // times will disagree.
  uint64_t NowUs() override { return target_->NowUs(); }
  void SleepUs(uint32_t us) override { target_->SleepUs(us); }
  void Yield() override { target_->Yield(); }
  std::chrono::nanoseconds RealDuration(uint32_t ms) override { return target_->RealDuration(ms); }
  // The File is the target's own, so its reads and writes bypass this object; to break or observe
  // them, a derived class has to return a File that wraps it. The same holds for the Directory
  // from OpenRootDirectory.
  std::unique_ptr<File> OpenFile(const std::string &path, FileMode mode) override { return target_->OpenFile(path, mode); }
  PathKind QueryPath(const std::string &path) override { return target_->QueryPath(path); }
  bool ListDirectory(const std::string &path, std::vector<DirEntry> *entries) override { return target_->ListDirectory(path, entries); }
  bool CreateDirectory(const std::string &path) override { return target_->CreateDirectory(path); }
  FsStatus OpenRootDirectory(const std::string &path, RootKind kind, std::unique_ptr<Directory> *out) override { return target_->OpenRootDirectory(path, kind, out); }
  DriveType GetDriveType(const std::string &root) override { return target_->GetDriveType(root); }
  bool GetFreeBytes(const std::string &root, uint64_t *free_bytes) override { return target_->GetFreeBytes(root, free_bytes); }
  bool GetRunningAccountName(std::string *name) override { return target_->GetRunningAccountName(name); }
  bool GetComputerName(std::string *name) override { return target_->GetComputerName(name); }
  bool ReadSetting(const std::string &key, const std::string &value, std::string *out) override { return target_->ReadSetting(key, value, out); }
  SpecialFolderStatus GetSpecialFolderPath(int csidl, std::string *path) override { return target_->GetSpecialFolderPath(csidl, path); }
  std::string CodePageRoundTrip(const std::string &text) override { return target_->CodePageRoundTrip(text); }
  int CheckPlatform() override { return target_->CheckPlatform(); }
  // The record is the target's. A derived class that fails a call without forwarding it leaves
  // this record as it was, so it must override LastError too if the failure is to have a cause.
  PlatformError LastError() override { return target_->LastError(); }
  void ClearLastError() override { target_->ClearLastError(); }
  // DebugText, DebugFormat and DebugCause all end in this call, so one override sees the texts of
  // all three.
  void DebugOutput(const char *text) override { target_->DebugOutput(text); }
  bool PostMessage(HWND hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) override { return target_->PostMessage(hwnd, message, wparam, lparam); }

 private:
  // Borrowed: it is never deleted here nor checked for null, and it must outlive this object.
  Platform *target_;
};

}  // namespace brelk

#endif  // BRELK_PLATFORM_FORWARDING_PLATFORM_H_
