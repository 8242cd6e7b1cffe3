// The POSIX implementation of the platform interface (Linux). Its methods
// live in several files, one per area: posix_platform.cc (threads, time,
// host), posix_sockets.cc, posix_files.cc, posix_disks.cc and
// posix_accounts.cc.
//
// Accounts, settings and special folders are chosen so the receiver's
// target-folder rules work unchanged on Linux:
// - ReadSetting reads a text file standing in for the registry (default
//   /etc/brelk/settings.conf, or the file named by BRELK_SETTINGS_FILE) with
//   lines "KEY\\VALUE=string" ('#' starts a comment; names compare without
//   case). When the file does not give them, the WinLogon key
//   ("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon") yields
//   DefaultUserName = the user of the active local session (utmp: a console,
//   tty, seat or X display; a remote pts login only when nothing else) and
//   DefaultDomainName = the computer name. Anything else is missing.
// - GetSpecialFolderPath: 0 and 16 (desktop) and 5 (documents) give the
//   running account's XDG folder when it has a real home (uid >= 1000 and the
//   home exists); root and system accounts get kNoPath, like a Windows service
//   account. 25 and 46 (common desktop/documents) give
//   "<home base>\\All Users\\Desktop" / "...\\Documents" (home base "/home",
//   so "Z:\\home\\All Users\\Desktop"); the folder need not exist. A receiver
//   running as root therefore falls back to the common desktop and swaps
//   "All Users" for the logged-on user's name: Z:\\home\\anna\\Desktop.
//   Other ids: kUnknownId. When the host set a special-folder root
//   (BrelkSetSpecialFolderRoot), the five ids instead give kHostFolder and a
//   folder below that root, made when missing (special_folder_root.h); kNoPath
//   when no mapped drive covers it.
// - Sockets use UDP segmentation offload and UDP_GRO where asked to and the
//   kernel has them (posix_sockets.cc); BRELK_NO_GSO=1 and BRELK_NO_GRO=1 in
//   the environment turn them off for the process (to measure them).
// - GetDriveType maps file systems to Windows drive types: tmpfs/ramfs are
//   RAM disks, network and FUSE file systems remote, iso9660/udf CD-ROMs, a
//   block device with removable=1 removable, anything else fixed.
#ifndef BRELK_PLATFORM_POSIX_PLATFORM_H_
#define BRELK_PLATFORM_POSIX_PLATFORM_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/platform.h"

namespace brelk {

// Start-ups not yet matched by a clean-up (for tests).
int PosixSocketStartupCount();

// Records, for the calling thread, that operation failed with the system's
// error err (an errno value); LastError() gives it back. Call it right after
// the failing system call, before anything else can change errno.
void RecordPosixError(std::string operation, int err);

// "a.b.c.d" for an address in network byte order, "a.b.c.d:port" with one.
std::string AddressText(uint32_t addr);
std::string AddressText(const SockAddr &addr);

// A File owning the open descriptor fd (closed with it).
std::unique_ptr<File> MakePosixFile(int fd);

class PosixPlatformImpl final : public Platform {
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
  bool SourceAddressTowards(const SockAddr &to, uint32_t *local) override;
  bool SetNonBlocking(Socket s) override;
  bool SendTo(Socket s, const void *data, size_t n, const SockAddr &to) override;
  bool EnableSendOffload(Socket s) override;
  bool EnableReceiveOffload(Socket s) override;
  bool SendBatch(Socket s, const Datagram *datagrams, size_t count, const SockAddr &to) override;
  int ReceiveFrom(Socket s, void *buf, size_t cap, SockAddr *from) override;
  int ReceiveBatch(Socket s, uint8_t *buffers, size_t stride, size_t max, int *sizes,
                   SockAddr *from) override;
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

#endif  // BRELK_PLATFORM_POSIX_PLATFORM_H_
