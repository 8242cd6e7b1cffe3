// The Windows implementation of the platform interface (Brelk.dll). Its
// methods live in several files, one per area: windows_platform.cc (threads,
// time, host, causes of failures), windows_sockets.cc, windows_files.cc,
// windows_directories.cc, windows_disks.cc and windows_accounts.cc.
//
// Paths are the system's own: DOS paths in the 8-bit (ANSI) code page, passed
// to the wide-character API after conversion, so drive letters need no map.
// Accounts, settings and special folders are the registry's, the account
// services' and the shell's.
#ifndef BRELK_PLATFORM_WINDOWS_PLATFORM_H_
#define BRELK_PLATFORM_WINDOWS_PLATFORM_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace brelk {

// Start-ups of Winsock not yet matched by a clean-up (for tests).
int WindowsSocketStartupCount();

// Brelk.dll's unload (DLL_PROCESS_DETACH, windows_dll_main.cc). From then on
// the code runs under the loader lock, where a thread cannot end: joining a
// thread returns at once and Winsock is not cleaned up (the system does it,
// or it stays started in a process that goes on). A process that is ending
// has had its other threads stopped anywhere, locks held; the two objects
// behind the exports are then not destroyed at all (module.cc).
void MarkWindowsUnload(bool process_ending);
bool WindowsUnloading();
bool WindowsProcessEnding();

// Records, for the calling thread, that operation failed with the system's
// error err (GetLastError or WSAGetLastError); LastError() gives it back.
void RecordWindowsError(std::string operation, unsigned long err);

// 8-bit text of the system code page to UTF-16 and back. A conversion that
// fails gives an empty string.
std::wstring WidenAnsi(const std::string &text);
std::string NarrowAnsi(const std::wstring &text);

// "a.b.c.d" for an address in network byte order, "a.b.c.d:port" with one.
std::string WindowsAddressText(uint32_t addr);
std::string WindowsAddressText(const SockAddr &addr);

// True for a single name that Windows reads as the name it is: not empty,
// not "." or "..", no separator, drive or stream colon, wildcard or control
// character, no trailing dot or space, and no device name (CON, NUL, COM1,
// "nul.txt" and the like), which would open the device instead of a file.
bool IsPlainWindowsName(const std::string &name);

// A File owning the open file handle h (a HANDLE; closed with it).
std::unique_ptr<File> MakeWindowsFile(void *h);

// The root that path confines writes to; see RootKind (windows_directories.cc).
FsStatus OpenWindowsRootDirectory(const std::string &path, RootKind kind,
                                  std::unique_ptr<Directory> *out);

class WindowsPlatformImpl final : public Platform {
 public:
  bool SocketStartup() override;
  void SocketCleanup() override;
  Socket OpenUdpSocket() override;
  bool SetReuseAddress(Socket s) override;
  bool SetReceiveBuffer(Socket s, int bytes) override;
  bool Bind(Socket s, const SockAddr &local) override;
  bool SetMulticastInterface(Socket s, uint32_t iface) override;
  bool JoinGroup(Socket s, uint32_t group, uint32_t iface) override;
  bool LeaveGroup(Socket s, uint32_t group, uint32_t iface) override;
  bool SetMulticastTtl(Socket s, int ttl) override;
  bool SetNonBlocking(Socket s) override;
  bool SendTo(Socket s, const void *data, size_t n, const SockAddr &to) override;
  int ReceiveFrom(Socket s, void *buf, size_t cap, SockAddr *from) override;
  bool WaitReadable(Socket s, uint32_t timeout_ms) override;
  void CloseSocket(Socket s) override;

  std::unique_ptr<Thread> StartThread(std::function<void()> body,
                                      ThreadPriority priority) override;
  uint64_t NowMs() override;
  void SleepMs(uint32_t ms) override;
  uint64_t NowUs() override;
  void SleepUs(uint32_t us) override;
  void Yield() override;
  std::chrono::nanoseconds RealDuration(uint32_t ms) override;

  std::unique_ptr<File> OpenFile(const std::string &path, FileMode mode) override;
  PathKind QueryPath(const std::string &path) override;
  bool ListDirectory(const std::string &path, std::vector<DirEntry> *entries) override;
  bool CreateDirectory(const std::string &path) override;
  FsStatus OpenRootDirectory(const std::string &path, RootKind kind,
                             std::unique_ptr<Directory> *out) override;

  DriveType GetDriveType(const std::string &root) override;
  bool GetFreeBytes(const std::string &root, uint64_t *free_bytes) override;

  bool GetRunningAccountName(std::string *name) override;
  bool GetComputerName(std::string *name) override;
  bool ReadSetting(const std::string &key, const std::string &value,
                   std::string *out) override;
  SpecialFolderStatus GetSpecialFolderPath(int csidl, std::string *path) override;
  std::string CodePageRoundTrip(const std::string &text) override;
  int CheckPlatform() override;

  PlatformError LastError() override;
  void ClearLastError() override;

  void DebugOutput(const char *text) override;
  bool PostMessage(HWND hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) override;
};

}  // namespace brelk

#endif  // BRELK_PLATFORM_WINDOWS_PLATFORM_H_
