// A platform for tests: forwards to the native platform (support/native_platform.h) and lets a test break
// or observe single calls. Every switch may be flipped from any thread while
// library threads run. A failure the test orders is recorded as the calling
// thread's LastError() ("bind (failed by the test)", EIO), like a real one.
//
//   FakePlatform fake;
//   CMultiCastServer server(fake);
//   fake.FailNext(Op::kJoinGroup);          // the next JoinGroup fails
//   fake.SetClockSpeed(50);                 // a 16 s time-out passes in 0.32 s
//   fake.DiskFullAfter(1 << 20);            // writes past 1 MiB in total fail
//
// ForwardingFile passes a file's calls on, for a test that wraps the files a
// platform opens to watch or hold up single calls.
#ifndef BRELK_TESTS_SUPPORT_FAKE_PLATFORM_H_
#define BRELK_TESTS_SUPPORT_FAKE_PLATFORM_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/forwarding_platform.h"

namespace brelk::test {

// The calls whose failure a test can order.
enum class Op {
  kSocketStartup,
  kOpenUdpSocket,
  kSetReuseAddress,
  kBind,
  kSetMulticastInterface,
  kJoinGroup,
  kSetMulticastTtl,
  kSetReceiveBuffer,
  kSetNonBlocking,
  kStartThread,
  kSendTo,
  // Beneath-the-root calls (Directory and File::Sync of files opened
  // through a Directory; kSyncFile also fails Directory::SyncFileSystem);
  // a failure answers FailFsAs's status.
  kOpenRootDirectory,
  kCreateTempFile,
  kRename,
  kSyncFile,
  kSyncDirectory,
  kCount
};

struct SentDatagram {
  SockAddr to;
  std::vector<uint8_t> bytes;
  uint64_t at_ms = 0;    // the fake clock's NowMs() at the call
  bool sent = false;     // false when the fake failed or dropped it
};

struct PostedMessage {
  HWND hwnd = nullptr;
  uint32_t message = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
};

class FakePlatform : public ForwardingPlatform {
 public:
  FakePlatform();
  ~FakePlatform() override;

  // ---- failing calls ----
  // The next count calls of op fail.
  void FailNext(Op op, int count = 1);
  // The nth call of op from now on (1 = the next one) and every later one fail.
  void FailFrom(Op op, int nth);
  // Calls of op so far, failed ones included.
  int Calls(Op op) const;
  // Successful SocketStartup calls minus SocketCleanup calls.
  int StartupBalance() const { return startup_balance_.load(); }

  // SendTo of a datagram whose type byte (dgram[2]) is type (-1 = any type)
  // to port (-1 = any port): fail returns false, drop pretends success but
  // sends nothing (a lost packet). count -1 = for ever.
  void FailSends(int type, int port = -1, int count = -1);
  void DropSends(int type, int port = -1, int count = -1);
  void ClearSendRules();
  // Orders two threads' sends: after the first `pass` sends of type held,
  // each later one waits until a datagram of type awaited has really gone
  // out (one not dropped by a rule), or at most max_wait_ms of real time.
  void HoldSendsUntil(int held, int awaited, int pass = 1, int max_wait_ms = 5000);
  // The thread that sends the next datagram of type `type` is held up for
  // real_ms after it went out (as a scheduler or a full queue would hold
  // it), once.
  void StallAfterSend(int type, int real_ms);
  // Every SendTo seen, in call order.
  std::vector<SentDatagram> Sent() const;
  void ClearSent();

  // ---- files and disks ----
  // OpenFile of a path containing substring fails (for one mode, or any).
  void FailOpen(const std::string &substring, std::optional<FileMode> mode = std::nullopt);
  // WriteAt returns kDiskFull once it would take the total of bytes written
  // through this platform past limit.
  void DiskFullAfter(uint64_t limit);
  uint64_t BytesWritten() const;
  // CreateDirectory of a path containing substring fails; so does making
  // such a directory beneath a root.
  void FailCreateDirectory(const std::string &substring);
  // The status a failed beneath-the-root call gives (kError unless set;
  // kDiskFull makes a failed file Sync answer kDiskFull too).
  void FailFsAs(FsStatus status);
  void SetDriveType(DriveType type);
  // nullopt makes GetFreeBytes fail.
  void SetFreeBytes(std::optional<uint64_t> bytes);

  // ---- accounts and settings (nullopt = the call fails / value missing) ----
  void SetAccountName(std::optional<std::string> name);
  void SetComputerName(std::optional<std::string> name);
  void SetSetting(const std::string &key, const std::string &value,
                  std::optional<std::string> data);
  void SetSpecialFolder(int csidl, SpecialFolderStatus status, const std::string &path = "");

  // ---- clock ----
  // k times faster: SleepMs(ms) lasts ms/k, NowMs() runs k times as fast
  // (likewise SleepUs and NowUs).
  void SetClockSpeed(double k);

  // ---- host ----
  std::vector<std::string> DebugTexts() const;
  std::vector<PostedMessage> Posted() const;

  // Platform overrides.
  bool SocketStartup() override;
  void SocketCleanup() override;
  Socket OpenUdpSocket() override;
  bool SetReuseAddress(Socket s) override;
  bool SetReceiveBuffer(Socket s, int bytes) override;
  bool Bind(Socket s, const SockAddr &local) override;
  bool SetMulticastInterface(Socket s, uint32_t iface) override;
  bool JoinGroup(Socket s, uint32_t group, uint32_t iface) override;
  bool SetMulticastTtl(Socket s, int ttl) override;
  bool SetNonBlocking(Socket s) override;
  bool SendTo(Socket s, const void *data, size_t n, const SockAddr &to) override;
  std::unique_ptr<Thread> StartThread(std::function<void()> body,
                                      ThreadPriority priority) override;
  uint64_t NowMs() override;
  void SleepMs(uint32_t ms) override;
  uint64_t NowUs() override;
  void SleepUs(uint32_t us) override;
  std::chrono::nanoseconds RealDuration(uint32_t ms) override;
  std::unique_ptr<File> OpenFile(const std::string &path, FileMode mode) override;
  bool CreateDirectory(const std::string &path) override;
  // Directories opened here answer the failures set above; OpenFile's
  // substrings apply to a file's final DOS path (for a temporary file, the
  // name it stands in for). They must not outlive the platform.
  FsStatus OpenRootDirectory(const std::string &path, RootKind kind,
                             std::unique_ptr<Directory> *out) override;
  // Every file opened for writing through a Directory passes through here
  // (after the disk budget): a test wraps it to watch or hold up its calls.
  virtual std::unique_ptr<File> WrapFile(std::unique_ptr<File> file) { return file; }
  DriveType GetDriveType(const std::string &root) override;
  bool GetFreeBytes(const std::string &root, uint64_t *free_bytes) override;
  bool GetRunningAccountName(std::string *name) override;
  bool GetComputerName(std::string *name) override;
  bool ReadSetting(const std::string &key, const std::string &value, std::string *out) override;
  SpecialFolderStatus GetSpecialFolderPath(int csidl, std::string *path) override;
  void DebugOutput(const char *text) override;
  bool PostMessage(HWND hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) override;

  // Shared with open files, which may outlive the platform.
  struct WriteBudget {
    std::mutex mu;
    uint64_t written = 0;
    std::optional<uint64_t> limit;
  };

 private:
  struct OpState {
    std::atomic<int> calls{0};
    std::atomic<int> fail_next{0};
    std::atomic<int> fail_from{0};  // call number from which all fail; 0 = off
  };
  struct SendRule {
    int type;
    int port;
    int count;
    bool drop;
  };
  friend class FakeDirectory;
  // Counts the call and tells whether it must fail.
  bool ShouldFail(Op op);
  bool OpenFails(const std::string &path, FileMode mode);
  bool MkdirFails(const std::string &path);
  std::unique_ptr<File> Budgeted(std::unique_ptr<File> file);

  std::array<OpState, static_cast<size_t>(Op::kCount)> ops_;
  std::atomic<int> startup_balance_{0};

  mutable std::mutex mu_;
  std::vector<SendRule> send_rules_;
  struct SendHold {
    int held = -1;
    int awaited = -1;
    int pass = 0;
    int max_wait_ms = 0;
    bool released = false;
  } hold_;
  std::condition_variable hold_cv_;
  int stall_type_ = -1;
  int stall_ms_ = 0;
  std::vector<SentDatagram> sent_;
  std::vector<std::pair<std::string, std::optional<FileMode>>> open_failures_;
  std::vector<std::string> mkdir_failures_;
  std::optional<DriveType> drive_type_;
  std::optional<std::optional<uint64_t>> free_bytes_;
  std::optional<std::optional<std::string>> account_name_;
  std::optional<std::optional<std::string>> computer_name_;
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> settings_;
  std::map<int, std::pair<SpecialFolderStatus, std::string>> folders_;
  std::vector<std::string> debug_texts_;
  std::vector<PostedMessage> posted_;

  std::shared_ptr<WriteBudget> budget_;
  std::atomic<FsStatus> fs_failure_{FsStatus::kError};

  // Fake time = fake_base_ + (real now - real_base_) * speed_.
  std::chrono::steady_clock::time_point real_base_;
  double fake_base_ms_ = 0;
  std::atomic<double> speed_{1.0};
};

// A file that passes every call on to another; a test overrides the calls
// it wants to watch or hold up.
class ForwardingFile : public File {
 public:
  explicit ForwardingFile(std::unique_ptr<File> file) : file_(std::move(file)) {}
  bool Size(uint64_t *size) override { return file_->Size(size); }
  bool Stamp(FileStamp *stamp) override { return file_->Stamp(stamp); }
  int64_t ReadAt(uint64_t offset, void *buf, size_t n) override { return file_->ReadAt(offset, buf, n); }
  IoStatus WriteAt(uint64_t offset, const void *buf, size_t n) override {
    return file_->WriteAt(offset, buf, n);
  }
  IoStatus SetLength(uint64_t length) override { return file_->SetLength(length); }
  IoStatus Sync() override { return file_->Sync(); }
  void StartWriteback(uint64_t offset, uint64_t length) override {
    file_->StartWriteback(offset, length);
  }

 private:
  std::unique_ptr<File> file_;
};

}  // namespace brelk::test

#endif  // BRELK_TESTS_SUPPORT_FAKE_PLATFORM_H_
