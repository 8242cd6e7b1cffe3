/*
 * Passes platform calls on to the native platform and, on the way, fails, drops, delays, records
 * or answers them as a test has ordered. Counted failures go through ShouldFail and its atomics;
 * send rules, path rules, set answers and logs are guarded by mu_, which is not held across a
 * forwarded call. Files and directories opened here come back wrapped, so their later calls meet
 * the test's orders too, and their writes share one budget. The clock and the sleeps are scaled by
 * a common speed.
 */
#include "support/fake_platform.h"

#include <iterator>
#include <thread>

#include "support/native_platform.h"

namespace brelk::test {
namespace {

// An empty part is found in every text, so FailOpen("") matches every path.
bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Counts a file's writes against one total for the whole platform. SetLength is passed on
// uncounted, so growing a file that way uses up none of the budget.
class BudgetedFile final : public File {
 public:
  BudgetedFile(std::unique_ptr<File> file, std::shared_ptr<FakePlatform::WriteBudget> budget)
      : file_(std::move(file)), budget_(std::move(budget)) {}
  bool Size(uint64_t *size) override { return file_->Size(size); }
  bool Stamp(FileStamp *stamp) override { return file_->Stamp(stamp); }
  int64_t ReadAt(uint64_t offset, void *buf, size_t n) override {
    return file_->ReadAt(offset, buf, n);
  }
  IoStatus WriteAt(uint64_t offset, const void *buf, size_t n) override {
    {
      // Check and charge happen under one lock, so two threads cannot both take the last bytes.
      // With limit 100 and 90 written, a write of 10 passes and one of 11 is refused whole.
      std::lock_guard<std::mutex> lock(budget_->mu);
      if (budget_->limit && budget_->written + n > *budget_->limit) {
        // A refused write is not charged, so a smaller one may still fit afterwards.
        RecordTestFailure("write (the test's disk is full)", true);
        return IoStatus::kDiskFull;
      }
      // Charged before the real write and by the size asked for, so a write that fails below still
      // counts.
      budget_->written += n;
    }
    return file_->WriteAt(offset, buf, n);
  }
  IoStatus SetLength(uint64_t length) override { return file_->SetLength(length); }
  IoStatus Sync() override { return file_->Sync(); }
  void StartWriteback(uint64_t offset, uint64_t length) override {
    file_->StartWriteback(offset, length);
  }

 private:
  std::unique_ptr<File> file_;
  std::shared_ptr<FakePlatform::WriteBudget> budget_;
};

// A file opened through a FakeDirectory: its Sync can be failed.
class SyncFailingFile final : public ForwardingFile {
 public:
  SyncFailingFile(std::unique_ptr<File> file, FakePlatform *p) : ForwardingFile(std::move(file)), p_(p) {}
  // Defined further down because it needs FakeDirectory complete. That class is the platform's
  // friend and may call ShouldFail; this one may not.
  IoStatus Sync() override;

 private:
  // Not owned; the platform must still be alive whenever Sync is called.
  FakePlatform *p_;
};

}  // namespace

// Forwards to a real Directory, failing what the platform was told to fail.
// path_ is the DOS path the directory stands for, for the substring rules.
class FakeDirectory final : public Directory {
 public:
  FakeDirectory(std::unique_ptr<Directory> inner, FakePlatform *p, std::string path)
      : inner_(std::move(inner)), p_(p), path_(std::move(path)) {}

  FsStatus OpenDirectory(const std::string &rel, bool create,
                         std::unique_ptr<Directory> *out) override {
    std::string path = Join(rel);
    std::unique_ptr<Directory> d;
    // A matching rule turns create off rather than failing at once, so the inner open can still
    // find a directory that is already there.
    FsStatus st = inner_->OpenDirectory(rel, create && !p_->MkdirFails(path), &d);
    // A caller that asked for creation gets FailFsAs's status in place of kMissing; without
    // create, kMissing is passed on as it is.
    if (st == FsStatus::kMissing && create) st = p_->fs_failure_.load();
    if (st != FsStatus::kOk) return st;
    *out = std::make_unique<FakeDirectory>(std::move(d), p_, path);
    return FsStatus::kOk;
  }
  FsStatus CreateTempFile(const std::string &hint, uint64_t *token,
                          std::unique_ptr<File> *out) override {
    // ShouldFail comes first and counts the call; when it fails the call, the path rules are not
    // asked. They see the final name from hint, not the temporary one.
    if (p_->ShouldFail(Op::kCreateTempFile) || p_->OpenFails(Join(hint), FileMode::kCreate))
      return p_->fs_failure_.load();
    std::unique_ptr<File> f;
    FsStatus st = inner_->CreateTempFile(hint, token, &f);
    if (st == FsStatus::kOk) *out = Wrap(std::move(f));
    return st;
  }
  FsStatus OpenFile(const std::string &name, std::unique_ptr<File> *out) override {
    std::unique_ptr<File> f;
    FsStatus st = inner_->OpenFile(name, &f);
    if (st == FsStatus::kOk) *out = Wrap(std::move(f));
    return st;
  }
  FsStatus Rename(const std::string &from, const std::string &to) override {
    // Answered before the inner call, so an ordered failure leaves both names on disk as they
    // were.
    if (p_->ShouldFail(Op::kRename)) return p_->fs_failure_.load();
    return inner_->Rename(from, to);
  }
  FsStatus Remove(const std::string &name) override { return inner_->Remove(name); }
  FsStatus Query(const std::string &name, PathKind *kind) override {
    return inner_->Query(name, kind);
  }
  FsStatus ForEachEntry(const std::function<bool(const std::string &, PathKind)> &fn) override {
    return inner_->ForEachEntry(fn);
  }
  uint64_t FileSystemId() override { return inner_->FileSystemId(); }
  FsStatus Sync() override {
    if (p_->ShouldFail(Op::kSyncDirectory)) return p_->fs_failure_.load();
    return inner_->Sync();
  }
  // A flush of the whole file system is a flush of each file in it.
  FsStatus SyncFileSystem() override {
    if (p_->ShouldFail(Op::kSyncFile)) return p_->fs_failure_.load();
    return inner_->SyncFileSystem();
  }
  // What a file's Sync answers instead of syncing, if anything.
  static std::optional<IoStatus> FailedFileSync(FakePlatform *p) {
    if (!p->ShouldFail(Op::kSyncFile)) return std::nullopt;
    // Files answer with IoStatus, so the directory status is mapped: kDiskFull stays kDiskFull,
    // and whatever else was set becomes kError.
    return p->fs_failure_.load() == FsStatus::kDiskFull ? IoStatus::kDiskFull : IoStatus::kError;
  }

 private:
  // Builds the DOS path the substring rules are matched against. With path_ "Z:\in" and rel "a/b"
  // the loop gives "Z:\ina\b", then the missing backslash is inserted at path_.size(), giving
  // "Z:\in\a\b". An empty rel gives path_ itself.
  std::string Join(const std::string &rel) const {
    std::string out = path_;
    for (char c : rel) out += c == '/' ? '\\' : c;
    if (!rel.empty() && rel[0] != '\\' && rel[0] != '/') out.insert(path_.size(), "\\");
    return out;
  }
  std::unique_ptr<File> Wrap(std::unique_ptr<File> f) {
    // From the inside out: real file, disk budget, failing Sync, then the test's WrapFile. The
    // test's wrapper is outermost, so it also sees the results of ordered failures.
    return p_->WrapFile(std::make_unique<SyncFailingFile>(p_->Budgeted(std::move(f)), p_));
  }

  std::unique_ptr<Directory> inner_;
  FakePlatform *p_;
  std::string path_;
};

namespace {

IoStatus SyncFailingFile::Sync() {
  if (std::optional<IoStatus> st = FakeDirectory::FailedFileSync(p_)) return *st;
  return ForwardingFile::Sync();
}

}  // namespace

// The fake clock starts from the native NowMs() at speed 1, so its times stay on the native scale
// until SetClockSpeed is called.
FakePlatform::FakePlatform()
    : ForwardingPlatform(NativePlatform()),
      budget_(std::make_shared<WriteBudget>()),
      real_base_(std::chrono::steady_clock::now()),
      fake_base_ms_(static_cast<double>(NativePlatform()->NowMs())) {}

FakePlatform::~FakePlatform() = default;

namespace {

// Indexed by the enum's value, so the names must stand in the order of Op.
const char *OpName(Op op) {
  static const char *const kNames[] = {
      "socket start-up",   "open a UDP socket",       "set SO_REUSEADDR", "bind",
      "set the multicast interface", "join group",    "set IP_MULTICAST_TTL",
      "set SO_RCVBUF",     "make a socket non-blocking", "start a thread", "send",
      "open the root directory", "create a temporary file", "rename", "sync a file",
      "sync a directory"};
  // Stops the build when a name is missing or extra, but cannot notice two names that are swapped.
  static_assert(std::size(kNames) == static_cast<size_t>(Op::kCount));
  return kNames[static_cast<size_t>(op)];
}

// A failure the test ordered goes into the same per-thread record as a
// real one of the native platform behind the fake, so the order of the two
// kinds is kept and LastError() explains whichever came last.
void RecordInjected(const std::string &operation) {
  RecordTestFailure(operation + " (failed by the test)");
}

}  // namespace

// Counts the call before deciding, so call numbers start at 1. FailFrom's rule is tested first;
// while it applies, it uses up none of FailNext's count.
bool FakePlatform::ShouldFail(Op op) {
  OpState &s = ops_[static_cast<size_t>(op)];
  int n = s.calls.fetch_add(1) + 1;
  int from = s.fail_from.load();
  if (from > 0 && n >= from) {
    RecordInjected(OpName(op));
    return true;
  }
  int left = s.fail_next.load();
  while (left > 0) {
    // Takes one failure off the count. If another thread changed it first, left is reloaded and
    // the loop tries again, so with one failure pending and two callers at once exactly one of
    // them fails.
    if (s.fail_next.compare_exchange_weak(left, left - 1)) {
      RecordInjected(OpName(op));
      return true;
    }
  }
  return false;
}

// Replaces a pending count instead of adding to it: FailNext(op, 2) followed by FailNext(op, 1)
// leaves one failure, and a count of 0 cancels.
void FakePlatform::FailNext(Op op, int count) { ops_[static_cast<size_t>(op)].fail_next = count; }

void FakePlatform::FailFrom(Op op, int nth) {
  OpState &s = ops_[static_cast<size_t>(op)];
  // Stored as an absolute call number: after 5 calls, nth 1 gives 6, which is the n the next
  // ShouldFail computes. An nth of 0 or less turns the rule off.
  s.fail_from = nth <= 0 ? 0 : s.calls.load() + nth;
}

int FakePlatform::Calls(Op op) const { return ops_[static_cast<size_t>(op)].calls.load(); }

// Appends a rule. SendTo tries fail and drop rules in the order they were added, so an earlier
// match with count left wins over a later one.
void FakePlatform::FailSends(int type, int port, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  send_rules_.push_back(SendRule{type, port, count, false});
}

void FakePlatform::DropSends(int type, int port, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  send_rules_.push_back(SendRule{type, port, count, true});
}

void FakePlatform::ClearSendRules() {
  std::lock_guard<std::mutex> lock(mu_);
  send_rules_.clear();
}

std::vector<SentDatagram> FakePlatform::Sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A copy made under the lock, so a test can walk it while other threads go on sending.
  return sent_;
}

void FakePlatform::ClearSent() {
  std::lock_guard<std::mutex> lock(mu_);
  sent_.clear();
}

// Rules add up, and a match does not use one up.
void FakePlatform::FailOpen(const std::string &substring, std::optional<FileMode> mode) {
  std::lock_guard<std::mutex> lock(mu_);
  open_failures_.emplace_back(substring, mode);
}

// The limit covers what was written before this call too: with 300 bytes already written, a limit
// of 1000 leaves 700. The budget has its own mutex because open files hold the budget, not the
// platform.
void FakePlatform::DiskFullAfter(uint64_t limit) {
  std::lock_guard<std::mutex> lock(budget_->mu);
  budget_->limit = limit;
}

uint64_t FakePlatform::BytesWritten() const {
  std::lock_guard<std::mutex> lock(budget_->mu);
  return budget_->written;
}

void FakePlatform::FailCreateDirectory(const std::string &substring) {
  std::lock_guard<std::mutex> lock(mu_);
  mkdir_failures_.push_back(substring);
}

void FakePlatform::SetDriveType(DriveType type) {
  std::lock_guard<std::mutex> lock(mu_);
  drive_type_ = type;
}

void FakePlatform::SetFreeBytes(std::optional<uint64_t> bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Even an empty bytes sets the outer optional. Outer unset means ask the native platform; outer
  // set with an empty inner value means fail. The account and computer names below work the same
  // way.
  free_bytes_ = bytes;
}

void FakePlatform::SetAccountName(std::optional<std::string> name) {
  std::lock_guard<std::mutex> lock(mu_);
  account_name_ = std::move(name);
}

void FakePlatform::SetComputerName(std::optional<std::string> name) {
  std::lock_guard<std::mutex> lock(mu_);
  computer_name_ = std::move(name);
}

void FakePlatform::SetSetting(const std::string &key, const std::string &value,
                              std::optional<std::string> data) {
  std::lock_guard<std::mutex> lock(mu_);
  // Empty data is stored as an entry too, which lets ReadSetting tell "missing by order" from "not
  // set by the test".
  settings_[{key, value}] = std::move(data);
}

void FakePlatform::SetSpecialFolder(int csidl, SpecialFolderStatus status,
                                    const std::string &path) {
  std::lock_guard<std::mutex> lock(mu_);
  folders_[csidl] = {status, path};
}

void FakePlatform::SetClockSpeed(double k) {
  // Written this way round so that NaN is refused along with 0 and negative speeds; the sleeps
  // divide by this value.
  if (!(k > 0)) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // Time passed so far is added at the old speed before base and speed change, so NowMs() does not
  // jump. After 2000 ms at speed 1, a switch to 50 adds 2000 here, and later time counts
  // fifty-fold.
  fake_base_ms_ += std::chrono::duration<double, std::milli>(now - real_base_).count() * speed_;
  real_base_ = now;
  speed_ = k;
}

std::vector<std::string> FakePlatform::DebugTexts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return debug_texts_;
}

std::vector<PostedMessage> FakePlatform::Posted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return posted_;
}

// ---- overrides ----

bool FakePlatform::SocketStartup() {
  // A start-up enters the balance once the native call has succeeded as well, so a failed one
  // needs no matching SocketCleanup.
  if (ShouldFail(Op::kSocketStartup) || !ForwardingPlatform::SocketStartup()) return false;
  ++startup_balance_;
  return true;
}

void FakePlatform::SocketCleanup() {
  --startup_balance_;
  ForwardingPlatform::SocketCleanup();
}

Socket FakePlatform::OpenUdpSocket() {
  // Here and in the socket set-up calls below, an ordered failure skips the native call, so the
  // real socket is left as it was.
  return ShouldFail(Op::kOpenUdpSocket) ? kNoSocket : ForwardingPlatform::OpenUdpSocket();
}

bool FakePlatform::SetReuseAddress(Socket s) {
  return !ShouldFail(Op::kSetReuseAddress) && ForwardingPlatform::SetReuseAddress(s);
}

bool FakePlatform::SetReceiveBuffer(Socket s, int bytes) {
  return !ShouldFail(Op::kSetReceiveBuffer) && ForwardingPlatform::SetReceiveBuffer(s, bytes);
}

bool FakePlatform::Bind(Socket s, const SockAddr &local) {
  return !ShouldFail(Op::kBind) && ForwardingPlatform::Bind(s, local);
}

bool FakePlatform::SetMulticastInterface(Socket s, uint32_t iface) {
  return !ShouldFail(Op::kSetMulticastInterface) &&
         ForwardingPlatform::SetMulticastInterface(s, iface);
}

bool FakePlatform::JoinGroup(Socket s, uint32_t group, uint32_t iface) {
  return !ShouldFail(Op::kJoinGroup) && ForwardingPlatform::JoinGroup(s, group, iface);
}

bool FakePlatform::SetMulticastTtl(Socket s, int ttl) {
  return !ShouldFail(Op::kSetMulticastTtl) && ForwardingPlatform::SetMulticastTtl(s, ttl);
}

bool FakePlatform::SetNonBlocking(Socket s) {
  return !ShouldFail(Op::kSetNonBlocking) && ForwardingPlatform::SetNonBlocking(s);
}

void FakePlatform::HoldSendsUntil(int held, int awaited, int pass, int max_wait_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces an earlier hold whole. A thread already waiting keeps its old time-out, but is now
  // released by the new awaited type.
  hold_ = SendHold{held, awaited, pass, max_wait_ms, false};
}

void FakePlatform::StallAfterSend(int type, int real_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  stall_type_ = type;
  stall_ms_ = real_ms;
}

bool FakePlatform::SendTo(Socket s, const void *data, size_t n, const SockAddr &to) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  // A datagram under 3 bytes has no type byte and gets -1, which matches neither hold nor stall,
  // since both ask for a type of 0 or more.
  const int type = n >= 3 ? bytes[2] : -1;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (hold_.held >= 0 && type == hold_.held && !hold_.released) {
      // With pass 2, the first two sends of the held type use up the count and go on; the third
      // waits.
      if (hold_.pass > 0) {
        --hold_.pass;
      } else {
        // Waiting gives up mu_, which lets the thread with the awaited datagram in to set
        // released. After a time-out the send goes ahead anyway, but released stays false, so the
        // next held send waits again.
        hold_cv_.wait_for(lock, std::chrono::milliseconds(hold_.max_wait_ms),
                          [this] { return hold_.released; });
      }
    }
  }
  // Built after the hold, so at_ms is the time the datagram got past it. NowMs() locks mu_ itself
  // and would deadlock inside the locked blocks.
  SentDatagram record{to, std::vector<uint8_t>(bytes, bytes + n), NowMs(), false};
  // Asked before the send rules, so a send failed here leaves their counts alone.
  bool fail = ShouldFail(Op::kSendTo);
  bool drop = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (SendRule &rule : send_rules_) {
      // Ends the search after the first match, so one datagram uses up one count of one rule.
      if (fail || drop) break;
      // A used-up rule stays in the list without matching. A negative count is not lowered and
      // lasts until ClearSendRules.
      if (rule.count == 0) continue;
      if (rule.type >= 0 && (n < 3 || bytes[2] != rule.type)) continue;
      if (rule.port >= 0 && to.port != rule.port) continue;
      if (rule.count > 0) --rule.count;
      (rule.drop ? drop : fail) = true;
    }
  }
  // A dropped datagram gives the caller true without reaching the native platform; record.sent
  // keeps the difference for the test.
  bool ok = !fail && (drop || ForwardingPlatform::SendTo(s, data, n, to));
  record.sent = ok && !drop;
  int stall_ms = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Released after the native send has returned, so a held datagram leaves after the awaited one
    // unless its wait timed out.
    if (record.sent && hold_.awaited >= 0 && type == hold_.awaited && !hold_.released) {
      hold_.released = true;
      hold_cv_.notify_all();
    }
    // Disarmed under the lock, so a single thread is stalled. The sleep comes after mu_ is
    // released, which lets other threads go on sending.
    if (record.sent && stall_type_ >= 0 && type == stall_type_) {
      stall_ms = stall_ms_;
      stall_type_ = -1;
    }
    sent_.push_back(std::move(record));
  }
  if (stall_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
  return ok;
}

std::unique_ptr<Thread> FakePlatform::StartThread(std::function<void()> body,
                                                  ThreadPriority priority) {
  if (ShouldFail(Op::kStartThread)) return nullptr;
  return ForwardingPlatform::StartThread(std::move(body), priority);
}

// At speed 50, 320 ms of real time add 16000 ms. The lock keeps a reader from mixing the old base
// with a new speed while SetClockSpeed changes them.
uint64_t FakePlatform::NowMs() {
  std::lock_guard<std::mutex> lock(mu_);
  double real = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                          real_base_)
                    .count();
  return static_cast<uint64_t>(fake_base_ms_ + real * speed_);
}

void FakePlatform::SleepMs(uint32_t ms) { std::this_thread::sleep_for(RealDuration(ms)); }

uint64_t FakePlatform::NowUs() {
  std::lock_guard<std::mutex> lock(mu_);
  double real = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                          real_base_)
                    .count();
  // The base is kept in milliseconds, hence the factor 1000; both readings come from the same base
  // and speed and stay in step.
  return static_cast<uint64_t>(fake_base_ms_ * 1000 + real * speed_);
}

// Short sleeps go to the platform behind the fake, which knows how to make
// them fine enough for pacing (Windows' own sleeps count in whole ticks).
void FakePlatform::SleepUs(uint32_t us) {
  // The cast drops the fraction: 30 us at speed 50 is 0.6 and asks for a sleep of 0.
  target()->SleepUs(static_cast<uint32_t>(us / speed_));
}

std::chrono::nanoseconds FakePlatform::RealDuration(uint32_t ms) {
  // Nanoseconds keep short waits from shrinking to nothing at high speed: 1 ms at speed 50 is
  // 20000 ns.
  return std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6 / speed_));
}

// A true answer has already recorded the failure for the calling thread, so the caller just
// returns its own failure value.
bool FakePlatform::OpenFails(const std::string &path, FileMode mode) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto &[part, only] : open_failures_) {
    if (Contains(path, part) && (!only || *only == mode)) {
      RecordInjected("open " + path);
      return true;
    }
  }
  return false;
}

bool FakePlatform::MkdirFails(const std::string &path) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string &part : mkdir_failures_) {
    if (Contains(path, part)) {
      RecordInjected("make directory " + path);
      return true;
    }
  }
  return false;
}

// Puts files opened by path and files opened beneath a root on the same total.
std::unique_ptr<File> FakePlatform::Budgeted(std::unique_ptr<File> file) {
  return std::make_unique<BudgetedFile>(std::move(file), budget_);
}

std::unique_ptr<File> FakePlatform::OpenFile(const std::string &path, FileMode mode) {
  if (OpenFails(path, mode)) return nullptr;
  std::unique_ptr<File> file = ForwardingPlatform::OpenFile(path, mode);
  // BudgetedFile uses its file without a null check, so a failed open must not be wrapped.
  if (file == nullptr) return nullptr;
  // Gets the budget alone: kSyncFile and WrapFile do not reach files opened by path.
  return Budgeted(std::move(file));
}

bool FakePlatform::CreateDirectory(const std::string &path) {
  if (MkdirFails(path)) return false;
  return ForwardingPlatform::CreateDirectory(path);
}

// Read at the moment a call fails, so it also applies to directories and files that are already
// open.
void FakePlatform::FailFsAs(FsStatus status) { fs_failure_ = status; }

FsStatus FakePlatform::OpenRootDirectory(const std::string &path, RootKind kind,
                                         std::unique_ptr<Directory> *out) {
  if (ShouldFail(Op::kOpenRootDirectory)) return fs_failure_.load();
  std::unique_ptr<Directory> d;
  FsStatus st = ForwardingPlatform::OpenRootDirectory(path, kind, &d);
  if (st != FsStatus::kOk) return st;
  // The root loses its trailing backslashes because Join adds the separator. A drive keeps its
  // first two characters: "Z:\" gives "Z:", and "in/a.txt" beneath it is matched as "Z:\in\a.txt".
  std::string root = kind == RootKind::kDrive ? path.substr(0, 2) : path;
  while (!root.empty() && root.back() == '\\') root.pop_back();
  *out = std::make_unique<FakeDirectory>(std::move(d), this, root);
  return FsStatus::kOk;
}

DriveType FakePlatform::GetDriveType(const std::string &root) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The set answer ignores root and so holds for every drive asked about.
    if (drive_type_) return *drive_type_;
  }
  return ForwardingPlatform::GetDriveType(root);
}

bool FakePlatform::GetFreeBytes(const std::string &root, uint64_t *free_bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_bytes_) {
      if (!*free_bytes_) return false;
      *free_bytes = **free_bytes_;
      return true;
    }
  }
  return ForwardingPlatform::GetFreeBytes(root, free_bytes);
}

bool FakePlatform::GetRunningAccountName(std::string *name) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (account_name_) {
      if (!*account_name_) return false;
      *name = **account_name_;
      return true;
    }
  }
  return ForwardingPlatform::GetRunningAccountName(name);
}

bool FakePlatform::GetComputerName(std::string *name) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (computer_name_) {
      if (!*computer_name_) return false;
      *name = **computer_name_;
      return true;
    }
  }
  return ForwardingPlatform::GetComputerName(name);
}

bool FakePlatform::ReadSetting(const std::string &key, const std::string &value,
                               std::string *out) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = settings_.find({key, value});
    if (it != settings_.end()) {
      // A pair set to nullopt is missing here even when the native platform has a value for it.
      if (!it->second) return false;
      *out = *it->second;
      return true;
    }
  }
  return ForwardingPlatform::ReadSetting(key, value, out);
}

SpecialFolderStatus FakePlatform::GetSpecialFolderPath(int csidl, std::string *path) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = folders_.find(csidl);
    if (it != folders_.end()) {
      // The path is filled in for these two statuses; with another one the caller's string stays
      // as it was.
      if (it->second.first == SpecialFolderStatus::kOk ||
          it->second.first == SpecialFolderStatus::kHostFolder) {
        *path = it->second.second;
      }
      return it->second.first;
    }
  }
  return ForwardingPlatform::GetSpecialFolderPath(csidl, path);
}

void FakePlatform::DebugOutput(const char *text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Builds a std::string from text, so text must not be null and need not outlive the call.
    debug_texts_.emplace_back(text);
  }
  ForwardingPlatform::DebugOutput(text);
}

bool FakePlatform::PostMessage(HWND hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before it is passed on, so Posted() lists a message even when the native call
    // returns false.
    posted_.push_back(PostedMessage{hwnd, message, wparam, lparam});
  }
  return ForwardingPlatform::PostMessage(hwnd, message, wparam, lparam);
}

}  // namespace brelk::test
