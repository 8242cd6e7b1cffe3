// The platform layer: every contact with the operating system that the
// sender and receiver make goes through one Platform object, so that tests
// can install a fake that fails a single call, fills the disk, renames the
// user or runs the clock faster.
//
// Paths handed to the file, directory and disk calls are DOS-style
// ("X:\\dir\\name"); the POSIX implementation maps the drive letter through
// the drive map (drive_map.h). A path on an unmapped drive, or one without a
// drive, behaves like a path on a missing drive.
//
// Unless a comment says otherwise every method may be called from any thread.
#ifndef BRELK_PLATFORM_PLATFORM_H_
#define BRELK_PLATFORM_PLATFORM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brelk.h"

namespace brelk {

// IPv4 socket address: addr in network byte order, port in host byte order.
struct SockAddr {
  uint32_t addr = 0;
  uint16_t port = 0;
  bool operator==(const SockAddr &) const = default;
};

// One datagram of a batch: size bytes at data.
struct Datagram {
  const void *data = nullptr;
  size_t size = 0;
};

// Socket handles are small positive numbers that are never reused within a
// process, so a handle kept by a thread after another thread closed it can
// only fail, never reach a newer socket. kNoSocket means "not open".
using Socket = int64_t;
constexpr Socket kNoSocket = 0;

enum class ThreadPriority { kNormal, kAboveNormal };

// Why a platform call failed: what it was doing and the system's reason, so
// that a report can say more than that something failed.
struct PlatformError {
  std::string operation;  // e.g. "bind to 0.0.0.0:27003"; empty: nothing recorded
  int error_number = 0;   // the system's number for it (errno on POSIX,
                          // GetLastError's on Windows); 0 if none
  std::string reason;     // the system's text for that number
  bool empty() const { return operation.empty(); }
  // "bind to 0.0.0.0:27003: Address already in use (errno 98)"; "" when empty.
  // On Windows the number is shown as "(error 10048)".
  std::string Text() const;
};

// A started thread. Join() waits for it; called from the thread itself it
// returns at once. The destructor joins unless called on the thread itself,
// where it detaches.
class Thread {
 public:
  virtual ~Thread() = default;
  virtual void Join() = 0;
  // True when called on this thread.
  virtual bool IsCurrent() const = 0;
};

enum class FileMode {
  kRead,           // existing file, read only
  kWriteExisting,  // existing file, read/write, not truncated
  kCreate,         // create or truncate, read/write
};

enum class IoStatus { kOk, kDiskFull, kError };

// What tells one version of a file from another: its length and the time of
// its last change (nanoseconds since the epoch, 0 where the platform has no
// such time). A file is taken as unchanged while its stamp stays the same.
struct FileStamp {
  uint64_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const FileStamp &) const = default;
};

// An open file. One thread at a time uses a File.
class File {
 public:
  virtual ~File() = default;
  // Size of the open file (fstat); false on failure.
  virtual bool Size(uint64_t *size) = 0;
  // Size and modification time of the open file; false on failure. The
  // default, for files without a time, gives the size and no time.
  virtual bool Stamp(FileStamp *stamp) {
    uint64_t size = 0;
    if (!Size(&size)) return false;
    *stamp = FileStamp{size, 0};
    return true;
  }
  // Reads up to n bytes at offset; bytes read (0 at the end), -1 on failure.
  virtual int64_t ReadAt(uint64_t offset, void *buf, size_t n) = 0;
  // Writes all n bytes at offset.
  virtual IoStatus WriteAt(uint64_t offset, const void *buf, size_t n) = 0;
  // Sets the file's length (extends with zeros or cuts).
  virtual IoStatus SetLength(uint64_t length) = 0;
  // Puts the file's data (and the size needed to read it back) on the disk
  // (fdatasync, FlushFileBuffers). A file that cannot (a read-only stand-in)
  // says so.
  virtual IoStatus Sync() { return IoStatus::kError; }
  // Asks the system to begin writing the bytes in [offset, offset + length)
  // to the disk now, without waiting for them (sync_file_range), so that a
  // later Sync finds little left to do. Only a hint: it makes nothing
  // durable, answers nothing and records no failure (a real one shows again
  // at the Sync). The default, which Windows keeps, does nothing.
  virtual void StartWriteback(uint64_t /*offset*/, uint64_t /*length*/) {}
};

// What a name is, without following a symbolic link of its own (links in
// the directories above it are followed).
enum class PathKind {
  kMissing,
  kFile,             // a regular file
  kDirectory,
  kLinkToFile,       // a symbolic link to a regular file
  kLinkToDirectory,  // a symbolic link to a directory
  kOther,            // a FIFO, socket or device, or a link to one or to nothing
};

struct DirEntry {
  std::string name;  // no directory part; never "." or ".."
  PathKind kind = PathKind::kMissing;
};

// The values of the Windows drive-type query, which the disk check keeps.
enum class DriveType : int {
  kUnknown = 0,
  kNoRootDir = 1,
  kRemovable = 2,
  kFixed = 3,
  kRemote = 4,
  kCdRom = 5,
  kRamDisk = 6,
};

enum class SpecialFolderStatus {
  kUnknownId,  // the id names no folder: the caller keeps its old target
  kNoPath,     // a known folder without a file system path for this account
  kOk,
  kHostFolder,  // a folder below the host's special-folder root: used as it is
};

// ---- directories held open ----
// A Directory is an open handle of a directory. Everything below it is named
// relative to it, one component at a time, and no lookup ever passes through
// a link that leads out of it: a link component that would leave it, or
// "..", fails with kEscapes, and nothing is created on the way. Names are
// relative ("a\\b" or "a/b"; leading, doubled and "." components are
// skipped). A Directory stays valid when its path is renamed
// or replaced; what it names is fixed at open.
//
// Entries made in a directory (files, folders) take that directory's owner
// when the process may give files away (root on POSIX) and the owner is
// another user: what root writes into a user's folder is that user's.
enum class FsStatus {
  kOk,
  kMissing,       // a component or the entry does not exist
  kExists,        // an exclusive create found the name taken
  kEscapes,       // the name leaves the directory (link, "..", absolute)
  kNotDirectory,  // a component is not a directory
  kDiskFull,
  kError,
  kUnsupported,   // the platform has no such call
};

enum class RootKind {
  // The directory a DOS path's drive letter is mapped to, opened as mapped
  // (the mapping is the owner's choice; links in it are followed).
  kDrive,
  // The folder a DOS path names; its parents are opened as they are, the
  // folder itself must not be a link. A missing folder is made in its
  // parent (taking the parent's owner).
  kFolder,
};

// The name of a temporary file: "." + the first 64 bytes of hint + "." +
// the token in 16 hex digits + "." + ThisProcessTag() + ".brelk" (hidden,
// and short enough for any file system's name limit). The caller keeps
// only the token; the tag says which process made it, so that a later one
// can tell a file of a task that can no longer finish.
std::string TempFileName(const std::string &hint, uint64_t token);
// True when name has the form of a temporary file; *tag is its owner's tag,
// or "" for a temporary file of an older release, which carried none.
bool ParseTempFileName(const std::string &name, std::string *tag);

// This process as the owner of temporary files: its id and the moment it
// started, "<pid in hex>-<16 hex digits>" (a later process that reuses the
// id has another start). Computed once per process (a forked child is a
// process of its own).
std::string ThisProcessTag();
// Whether the process a tag names still runs. kUnknown where it cannot be
// told (a tag of another form, a process the system will not describe):
// its files are then kept.
enum class OwnerState { kAlive, kGone, kUnknown };
OwnerState ProcessTagState(const std::string &tag);

class Directory {
 public:
  virtual ~Directory() = default;
  // Opens the directory at rel beneath this one; with create, missing
  // components are made. rel empty: this directory again.
  virtual FsStatus OpenDirectory(const std::string &rel, bool create,
                                 std::unique_ptr<Directory> *out) = 0;
  // Creates a new, empty file for reading and writing named
  // TempFileName(hint, *token), with a token chosen at random so that
  // nobody can plant the name in advance. The create is exclusive: an entry
  // planted under any name (file, link, directory) is never opened.
  virtual FsStatus CreateTempFile(const std::string &hint, uint64_t *token,
                                  std::unique_ptr<File> *out) = 0;
  // Opens an existing regular file of this directory for reading and
  // writing; a link at name is refused (kEscapes), so is anything else than
  // a regular file (kError).
  virtual FsStatus OpenFile(const std::string &name, std::unique_ptr<File> *out) = 0;
  // Renames the entry from over the entry to, both names of this directory.
  // An entry already at to is replaced (a link there is replaced itself, its
  // target is never touched); a directory at to is not (kError).
  virtual FsStatus Rename(const std::string &from, const std::string &to) = 0;
  // Removes a file (or link) of this directory.
  virtual FsStatus Remove(const std::string &name) = 0;
  // The kind of the entry at name, a link counting as a file (it is never
  // followed).
  virtual FsStatus Query(const std::string &name, PathKind *kind) = 0;
  // Calls fn with the name and kind of each entry of this directory ("."
  // and ".." left out; a link is a file and is never followed), in the
  // system's order, until fn returns false. Entries made or removed during
  // the walk may or may not be seen.
  virtual FsStatus ForEachEntry(const std::function<bool(const std::string &name, PathKind kind)> &fn) = 0;
  // The file system holding this directory: alike for two directories on
  // one file system; 0 where the platform cannot tell.
  virtual uint64_t FileSystemId() { return 0; }
  // Puts the directory's entries (creates, renames) on the disk (fsync).
  virtual FsStatus Sync() = 0;
  // Puts everything written to the file system holding this directory on
  // the disk at once (syncfs): far cheaper than a flush per file for many
  // small files. kUnsupported where the platform has no such call; the
  // caller then flushes file by file.
  virtual FsStatus SyncFileSystem() { return FsStatus::kUnsupported; }
};

class Platform {
 public:
  virtual ~Platform() = default;

  // ---- sockets (IPv4 datagram) ----
  // Start-up and clean-up are counted; every successful start-up is paired
  // with one clean-up by its owner.
  virtual bool SocketStartup() = 0;
  virtual void SocketCleanup() = 0;
  // kNoSocket on failure.
  virtual Socket OpenUdpSocket() = 0;
  virtual bool SetReuseAddress(Socket s) = 0;
  // Asks for a receive buffer of bytes. The system may give less (Linux cuts
  // it to net.core.rmem_max unless the process may administer the network).
  virtual bool SetReceiveBuffer(Socket s, int bytes) = 0;
  virtual bool Bind(Socket s, const SockAddr &local) = 0;
  // iface: local interface address (network order), 0 = default.
  virtual bool SetMulticastInterface(Socket s, uint32_t iface) = 0;
  virtual bool JoinGroup(Socket s, uint32_t group, uint32_t iface) = 0;
  virtual bool LeaveGroup(Socket s, uint32_t group, uint32_t iface) = 0;
  virtual bool SetMulticastTtl(Socket s, int ttl) = 0;
  virtual bool SetNonBlocking(Socket s) = 0;
  // The local address the system would send from to reach `to`; false
  // where it cannot tell (the default).
  virtual bool SourceAddressTowards(const SockAddr &, uint32_t *) { return false; }
  // Sends one whole datagram; false on failure.
  virtual bool SendTo(Socket s, const void *data, size_t n, const SockAddr &to) = 0;
  // Sends count whole datagrams to one address, in order; false as soon as
  // one fails (those before it are sent). The default sends them one by one
  // through SendTo, so a platform that watches SendTo sees every datagram.
  virtual bool SendBatch(Socket s, const Datagram *datagrams, size_t count, const SockAddr &to) {
    for (size_t i = 0; i < count; ++i) {
      if (!SendTo(s, datagrams[i].data, datagrams[i].size, to)) return false;
    }
    return true;
  }
  // Offloads: the system does per-datagram work once for many datagrams.
  // Neither changes what is sent or received: the datagrams, their bytes and
  // their order stay as they would be without. Both answer false, change
  // nothing and record nothing where the system has no such offload (the
  // defaults, which the Windows and fuzz platforms keep).
  //
  // Lets SendBatch hand a run of datagrams of one size (the last may be
  // shorter) that fit one Ethernet frame to the system as one send, which
  // the system cuts into those datagrams (UDP segmentation offload). A send
  // the system refuses goes out datagram by datagram, and the socket stops
  // trying.
  virtual bool EnableSendOffload(Socket) { return false; }
  // Lets the system queue datagrams of one sender for this socket coalesced
  // (UDP receive offload); ReceiveFrom and ReceiveBatch cut them apart again
  // and keep what the caller had no room for until the next call (and
  // WaitReadable then answers true at once).
  virtual bool EnableReceiveOffload(Socket) { return false; }
  // Receives one datagram, storing at most cap bytes; returns the number of
  // bytes stored, or -1 on failure, on a closed socket and, for a
  // non-blocking socket, when nothing is queued.
  virtual int ReceiveFrom(Socket s, void *buf, size_t cap, SockAddr *from) = 0;
  // Receives up to max datagrams: waits for the first as ReceiveFrom does,
  // then takes only what is already queued. Datagram i is stored at
  // buffers + i * stride (at most stride bytes), its length in sizes[i] and
  // its source in from[i]. Returns the number received, or -1 as
  // ReceiveFrom does. The default receives one datagram through ReceiveFrom.
  virtual int ReceiveBatch(Socket s, uint8_t *buffers, size_t stride, size_t max, int *sizes,
                           SockAddr *from) {
    if (max == 0) return 0;
    const int n = ReceiveFrom(s, buffers, stride, from);
    if (n < 0) return -1;
    sizes[0] = n;
    return 1;
  }
  // True when a datagram can be read within timeout_ms.
  virtual bool WaitReadable(Socket s, uint32_t timeout_ms) = 0;
  // Closes the socket. Calls blocked on it in other threads return failure.
  virtual void CloseSocket(Socket s) = 0;

  // ---- threads and time ----
  // nullptr when the thread cannot be started. Priority is best effort.
  virtual std::unique_ptr<Thread> StartThread(std::function<void()> body,
                                              ThreadPriority priority) = 0;
  // Milliseconds on a monotonic clock.
  virtual uint64_t NowMs() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
  // Microseconds on the clock of NowMs, and a pause of at least us
  // microseconds: for pacing finer than a millisecond. The defaults fall back
  // to NowMs and SleepMs for platforms that have nothing finer.
  virtual uint64_t NowUs() { return NowMs() * 1000; }
  virtual void SleepUs(uint32_t us) { SleepMs((us + 999) / 1000); }
  // A zero-length pause: gives up the processor.
  virtual void Yield() = 0;
  // How long a wait of ms milliseconds really lasts (a fast clock shortens it).
  virtual std::chrono::nanoseconds RealDuration(uint32_t ms) = 0;

  // ---- files and directories (DOS-style paths) ----
  virtual std::unique_ptr<File> OpenFile(const std::string &path, FileMode mode) = 0;
  // The kind of the named entry. A drive's root is what its mapping names,
  // a link there is followed.
  virtual PathKind QueryPath(const std::string &path) = 0;
  // Entries sorted by name (byte order), each with its kind as QueryPath
  // gives it; false when the directory cannot be listed.
  virtual bool ListDirectory(const std::string &path, std::vector<DirEntry> *entries) = 0;
  // False when the directory cannot be created (also when it exists).
  virtual bool CreateDirectory(const std::string &path) = 0;

  // ---- confinement roots (see Directory) ----
  // Opens the root that a DOS path confines writes to, as kind says.
  virtual FsStatus OpenRootDirectory(const std::string &path, RootKind kind,
                                     std::unique_ptr<Directory> *out) = 0;

  // ---- disks ----
  // root: the first three characters of a path ("X:\\").
  virtual DriveType GetDriveType(const std::string &root) = 0;
  // Bytes free for the caller on the drive of root.
  virtual bool GetFreeBytes(const std::string &root, uint64_t *free_bytes) = 0;

  // ---- accounts and system settings ----
  virtual bool GetRunningAccountName(std::string *name) = 0;
  virtual bool GetComputerName(std::string *name) = 0;
  // A string value from the system settings store (the registry's place).
  virtual bool ReadSetting(const std::string &key, const std::string &value,
                           std::string *out) = 0;
  // The DOS-style path of a special folder (Windows CSIDL ids).
  virtual SpecialFolderStatus GetSpecialFolderPath(int csidl, std::string *path) = 0;
  // 8-bit text converted to UTF-16 and back with the system code page.
  virtual std::string CodePageRoundTrip(const std::string &text) = 0;
  // 1 on a platform of the NT family; 1 on Linux.
  virtual int CheckPlatform() = 0;

  // ---- causes of failures ----
  // The calling thread's record of its last call of this platform that
  // failed (each thread has its own): a failing call replaces it, a call that
  // succeeds leaves it as it is, so read it right after the failure it is to
  // explain, on the thread that met the failure. Empty when nothing failed
  // since ClearLastError. The calls that clean up after a failure (LeaveGroup,
  // CloseSocket, Directory::Remove) record nothing, so that they never hide
  // the failure that led to them. A platform that keeps no records always
  // answers an empty one.
  virtual PlatformError LastError() = 0;
  // Empties the calling thread's record (at the start of an operation whose
  // failure the caller will explain).
  virtual void ClearLastError() = 0;

  // ---- host ----
  virtual void DebugOutput(const char *text) = 0;
  // Posts without blocking; false when the message was dropped.
  virtual bool PostMessage(HWND hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) = 0;
};

// The platform of the system the library was built for (the POSIX one on
// Linux), made on first use and never destroyed: the one platform the module
// hands to the two objects behind the exports (interface/module.cc).
// Everything else is handed its platform.
Platform &DefaultPlatform();
// The POSIX platform itself, for wrappers that forward to it.
Platform *PosixPlatform();

}  // namespace brelk

#endif  // BRELK_PLATFORM_PLATFORM_H_
