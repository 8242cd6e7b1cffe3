// The write side on its own: the queue between the receive and write
// threads (decoded blocks, directories, its bound, reused items), the
// writer's runs of consecutive blocks, resends, the announced file length,
// names that would leave the target, path lengths and write failures; the
// temporary files and their commit, the commit barrier, names refused or
// colliding, items of another task, directories in order with the blocks,
// links planted around the target (with openat2 and with the component
// walk) and the owner of what root writes. The writer is driven directly,
// on a receiver of the test's own; writes are observed through a platform
// that records every WriteAt.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brelk.h"
#include "client/commit_barrier.h"
#include "client/task_writer.h"
#include "client/write_queue.h"
#if !defined(_WIN32)
#include "platform/posix_directories.h"
#endif
#include "support/fake_platform.h"
#include "support/native_platform.h"
#include "support/temp_target.h"

namespace brelk::test {
namespace {

struct WriteCall {
  uint64_t offset;
  size_t length;
  bool operator==(const WriteCall &) const = default;
};

// A writeback started: on the how-manieth file opened, where, and after how
// many writes.
struct WritebackCall {
  int file;
  uint64_t offset;
  uint64_t length;
  size_t after_writes;
};

// Records the offset and length of every write into a file the writer
// opens, and every writeback it starts.
class RecordingPlatform : public FakePlatform {
 public:
  std::unique_ptr<File> WrapFile(std::unique_ptr<File> f) override {
    return std::make_unique<Recorder>(std::move(f), this, ++opened_);
  }
  std::vector<WriteCall> writes;
  std::vector<WritebackCall> writebacks;

 private:
  class Recorder : public ForwardingFile {
   public:
    Recorder(std::unique_ptr<File> f, RecordingPlatform *p, int id)
        : ForwardingFile(std::move(f)), p_(p), id_(id) {}
    IoStatus WriteAt(uint64_t o, const void *b, size_t n) override {
      p_->writes.push_back({o, n});
      return ForwardingFile::WriteAt(o, b, n);
    }
    void StartWriteback(uint64_t o, uint64_t n) override {
      p_->writebacks.push_back({id_, o, n, p_->writes.size()});
      ForwardingFile::StartWriteback(o, n);
    }

   private:
    RecordingPlatform *p_;
    int id_;
  };
  int opened_ = 0;
};

std::string Contents(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

// Block b of a file of the given contents, of the first pass or a resend,
// queued for task task: the item the receive thread hands the writer.
WriteItem Item(uint32_t file, const std::string &name, const std::string &contents, uint32_t b,
               bool first_pass = true, uint32_t task = 0) {
  // The receive thread hands the writer the name it keeps for the file; a
  // set keeps each test name at one address for the test's life.
  static std::set<std::string> kept;
  WriteItem item;
  item.task = task;
  item.file = file;
  item.block = b;
  item.last_block = static_cast<uint32_t>(contents.size() / BLOCK_SIZE);
  item.last_length = static_cast<uint16_t>(contents.size() % BLOCK_SIZE);
  item.first_pass = first_pass;
  item.name = kept.insert(name).first->c_str();
  size_t off = std::min<size_t>(size_t{b} * BLOCK_SIZE, contents.size());
  item.length = static_cast<uint16_t>(b == item.last_block ? item.last_length : BLOCK_SIZE);
  std::memcpy(item.data.data(), contents.data() + off, item.length);
  return item;
}

// The receiver as its writer sees it: the target, the task in force and
// its file count; what the writer records and reports.
class FakeReceiver : public WriterContext {
 public:
  void Target(std::string *path, RootKind *kind) override {
    std::lock_guard<std::mutex> l(mu);
    *path = target;
    *kind = root;
  }
  uint32_t CurrentTask() override { return task; }
  uint32_t FileCount() override { return files; }
  uint32_t EndCode() override { return end_code; }
  void RecordFailure(uint32_t code) override {
    uint32_t none = 0;
    end_code.compare_exchange_strong(none, code);
  }
  void ReportFailure(uint32_t code) override {
    RecordFailure(code);
    std::lock_guard<std::mutex> l(mu);
    reported.push_back(code);
  }
  bool Aborted() override { return aborted; }
  bool Finished() override { return finished; }
  void TaskWritten(uint32_t code) override {
    std::lock_guard<std::mutex> l(mu);
    written.push_back(code);
  }
  std::vector<uint32_t> Reported() {
    std::lock_guard<std::mutex> l(mu);
    return reported;
  }

  std::mutex mu;
  std::string target;
  RootKind root = RootKind::kDrive;
  std::vector<uint32_t> reported;  // every report to the sender and the host
  std::vector<uint32_t> written;   // TaskWritten's codes
  std::atomic<uint32_t> task{0}, files{0}, end_code{0};
  std::atomic<bool> aborted{false}, finished{false};
};

// A writer with its queue and commit barrier, writing below target through
// platform.
struct Rig {
  Rig(Platform &platform, const std::string &target, RootKind kind = RootKind::kDrive)
      : queue(platform), writer(platform, receiver, queue, commit) {
    receiver.target = target;
    receiver.root = kind;
  }
  FakeReceiver receiver;
  WriteQueue queue;
  CommitBarrier commit;
  TaskWriter writer;
};

// Every entry below dir, with a file's contents, a link's target or "<dir>".
std::map<std::string, std::string> Tree(const std::string &dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    const std::string key = "/" + e.path().lexically_relative(dir).generic_string();
    if (e.is_symlink()) {
      out[key] = "-> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[key] = "<dir>";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[key] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

class Writer : public ::testing::Test {
 protected:
  std::unique_ptr<Rig> NewRig() { return std::make_unique<Rig>(fake, target.dos()); }

  RecordingPlatform fake;
  TempTarget target;
  std::unique_ptr<Rig> rig = NewRig();
  FakeReceiver &receiver = rig->receiver;
  TaskWriter &writer = rig->writer;
};

TEST_F(Writer, RunsOfConsecutiveBlocks) {
  const uint64_t K = BLOCK_SIZE;
  struct Case {
    const char *what;
    size_t size;
    std::vector<uint32_t> blocks;  // first-pass order
    std::vector<WriteCall> expected;
  } cases[] = {
      {"empty file", 0, {0}, {{0, 0}}},
      {"multiple of the block size", 2 * K, {0, 1, 2}, {{0, 2 * K}}},
      {"31 blocks", 31 * K - 5, {}, {{0, 30 * K}, {30 * K, K - 5}}},
      {"gap", 7 * K - 1, {0, 1, 2, 5, 6}, {{0, 3 * K}, {5 * K, 2 * K - 1}}},
      {"out of order: the last run is written at the end", 3 * K - 1, {0, 2, 1},
       {{0, K}, {2 * K, K - 1}, {K, K}}},
  };
  for (const Case &k : cases) {
    fake.writes.clear();
    std::unique_ptr<Rig> r = NewRig();
    std::string data = Contents(k.size, 'a');
    std::vector<uint32_t> blocks = k.blocks;
    if (blocks.empty())
      for (uint32_t b = 0; b <= k.size / K; ++b) blocks.push_back(b);
    for (uint32_t b : blocks) r->writer.Write(Item(1, "\\f.bin", data, b));
    r->writer.WriteRun();  // what the write thread does at the end of a task
    EXPECT_EQ(fake.writes, k.expected) << k.what;
  }
}

TEST_F(Writer, PendingRunIsWrittenBeforeAnotherFileOrAResend) {
  std::string one = Contents(20 * BLOCK_SIZE, 'a'), two = Contents(3 * BLOCK_SIZE, 'b');
  for (uint32_t b = 0; b < 10; ++b) writer.Write(Item(1, "\\one", one, b));
  EXPECT_TRUE(fake.writes.empty());
  writer.Write(Item(2, "\\two", two, 0));
  writer.Write(Item(2, "\\two", two, 1));
  writer.Write(Item(2, "\\two", two, 3, /*first_pass=*/false));
  EXPECT_EQ(fake.writes, (std::vector<WriteCall>{
                             {0, 10 * BLOCK_SIZE}, {0, 2 * BLOCK_SIZE}, {3 * BLOCK_SIZE, 0}}));
}

// The disk writes a task's data while it arrives, not all of it at the
// commit: each file's writeback is started every few MiB and when the
// writer moves on to the next file, over exactly the bytes written.
TEST_F(Writer, WritebackStartsAsAFileGrowsAndWhenTheWriterLeavesIt) {
  const uint64_t every = TaskWriter::kStartWritebackEvery;
  const std::string names[] = {"\\big.bin", "\\small.bin", "\\last.bin"};
  const std::string data[] = {Contents(2 * every + every / 2, 'b'),
                              Contents(3 * BLOCK_SIZE + 1, 's'), Contents(10, 'l')};
  receiver.files = 3;
  std::vector<size_t> first_write;  // per file: the index of its first write
  for (uint32_t f = 0; f < 3; ++f) {
    first_write.push_back(fake.writes.size());
    for (uint32_t b = 0; b <= data[f].size() / BLOCK_SIZE; ++b)
      writer.Write(Item(f + 1, names[f], data[f], b));
  }
  std::map<int, std::vector<WritebackCall>> by_file;
  for (const WritebackCall &w : fake.writebacks) by_file[w.file].push_back(w);
  ASSERT_EQ(by_file.size(), 2u) << "the last file is left to the commit's flush";
  for (int f = 1; f <= 2; ++f) {
    SCOPED_TRACE(names[f - 1]);
    const std::vector<WritebackCall> &calls = by_file[f];
    ASSERT_FALSE(calls.empty());
    uint64_t covered = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].offset, covered);
      covered += calls[i].length;
      // None waits for more than one run beyond the step...
      EXPECT_LE(calls[i].length, every + TaskWriter::MAX_RUN_BLOCKS * BLOCK_SIZE);
      // ...and all but the one on leaving the file wait for a whole step.
      if (i + 1 < calls.size()) {
        EXPECT_GE(calls[i].length, every);
      }
    }
    EXPECT_EQ(covered, data[f - 1].size());
    EXPECT_EQ(calls.back().after_writes, first_write[f]) << "started on leaving the file";
  }
  EXPECT_EQ(by_file[1].size(), 3u);
  EXPECT_EQ(writer.Commit(), 0u);
  for (uint32_t f = 0; f < 3; ++f) EXPECT_EQ(target.Read(names[f]), data[f]);
}

TEST_F(Writer, FileReplacesAnOlderLongerFileOnlyAtTheCommit) {
  target.Write("\\old.txt", std::string(5000, 'X'));
  std::string fresh = Contents(1500, 'a');
  writer.Write(Item(1, "\\old.txt", fresh, 0));
  writer.Write(Item(1, "\\old.txt", fresh, 1));
  EXPECT_EQ(target.Read("\\old.txt"), std::string(5000, 'X'));
  EXPECT_EQ(writer.Commit(), 0u);
  EXPECT_EQ(target.Read("\\old.txt"), fresh);
}

TEST_F(Writer, NamesOutsideTheTargetAreRefused) {
  const char *names[] = {"\\..\\escape.txt", "\\sub\\..\\..\\escape.txt", "C:\\escape.txt",
                         "escape.txt", "\\.?.\\escape.txt"};
  std::string data = Contents(10, 'a');
  uint32_t index = 1;
  for (const char *name : names) {
    size_t before = receiver.Reported().size();
    writer.Write(Item(index++, name, data, 0));
    EXPECT_EQ(receiver.Reported().size(), before + 1) << name;
  }
  EXPECT_EQ(receiver.Reported(), std::vector<uint32_t>(std::size(names), ERR_TARGET_FILE_OPEN));
  EXPECT_TRUE(fake.writes.empty());
  EXPECT_EQ(receiver.end_code, static_cast<uint32_t>(ERR_TARGET_FILE_OPEN));
  const std::filesystem::path parent = std::filesystem::path(target.native()).parent_path();
  EXPECT_FALSE(std::filesystem::exists(parent / "escape.txt"));
  EXPECT_FALSE(std::filesystem::exists(target.native() + "escape.txt"));
}

#if defined(_WIN32)
// Names that Windows would read as another name, a device or a stream are
// refused like names outside the target: nothing is written anywhere.
TEST_F(Writer, NamesWindowsReadsDifferentlyAreRefused) {
  const char *names[] = {"\\CON",       "\\nul.txt",     "\\sub\\COM1", "\\trail.",
                         "\\trail ",    "\\a.txt:data",  "\\dot.\\x.txt", "\\aux.\\x.txt"};
  std::string data = Contents(10, 'a');
  uint32_t index = 1;
  for (const char *name : names) {
    size_t before = receiver.Reported().size();
    writer.Write(Item(index++, name, data, 0));
    EXPECT_EQ(receiver.Reported().size(), before + 1) << name;
  }
  EXPECT_EQ(receiver.Reported(), std::vector<uint32_t>(std::size(names), ERR_TARGET_FILE_OPEN));
  EXPECT_TRUE(fake.writes.empty());
  for (const auto &[entry, contents] : Tree(target.native())) EXPECT_EQ(contents, "<dir>") << entry;
}
#endif

TEST_F(Writer, PathOfExactly260IsWrittenAnd261Refused) {
  std::string data = Contents(3, 'a');
  size_t base = target.dos().size() + 1;  // the name's leading backslash
  std::string ok = "\\" + std::string(MAX_PATH - base, 'n');
  std::string too_long = "\\" + std::string(MAX_PATH - base + 1, 'm');
  ASSERT_EQ((target.dos() + ok).size(), MAX_PATH);
  writer.Write(Item(1, ok, data, 0));
  writer.Write(Item(2, too_long, data, 0));
  EXPECT_EQ(fake.writes, (std::vector<WriteCall>{{0, 3}}));
  EXPECT_EQ(receiver.Reported(), (std::vector<uint32_t>{ERR_PATH_TOO_LONG}));
}

TEST_F(Writer, WriteFailuresAreReported) {
  struct Case {
    const char *what;
    bool disk_full;
    uint32_t code;
  } cases[] = {{"disk full", true, ERROR_DISK_FULL}, {"cannot open", false, ERR_TARGET_FILE_OPEN}};
  for (const Case &k : cases) {
    RecordingPlatform f;
    if (k.disk_full)
      f.DiskFullAfter(BLOCK_SIZE);
    else
      f.FailOpen("\\w.bin");
    Rig r(f, target.dos());
    std::string data = Contents(3 * BLOCK_SIZE, 'a');
    for (uint32_t b = 0; b <= 3; ++b) r.writer.Write(Item(1, "\\w.bin", data, b, false));
    std::vector<uint32_t> codes = r.receiver.Reported();
    ASSERT_FALSE(codes.empty()) << k.what;
    EXPECT_EQ(codes.front(), k.code) << k.what;
    EXPECT_EQ(r.receiver.end_code, k.code) << k.what;
    // The debug output says why, not only that it failed.
    int causes = 0;
    for (const std::string &t : f.DebugTexts())
      causes += t.rfind("\nBrelk-----Cause: ", 0) == 0 &&
                t.find(std::string("(") + kErrorNumberName + " ") != std::string::npos;
    EXPECT_GE(causes, 1) << k.what;
  }
}

TEST_F(Writer, ACompleteTaskLeavesExactlyItsFiles) {
  target.Write("\\keep.txt", "kept");
  std::string a = Contents(2 * BLOCK_SIZE + 3, 'a'), b = Contents(7, 'b');
  receiver.files = 2;
  writer.Write(Item(1, "\\a.bin", a, 0));
  writer.Write(Item(2, "\\d\\b.txt", b, 0));
  // A resend of file 1 goes into its temporary file again.
  writer.Write(Item(1, "\\a.bin", a, 2, false));
  writer.Write(Item(1, "\\a.bin", a, 1, false));
  EXPECT_EQ(Tree(target.native()).count("/a.bin"), 0u);
  EXPECT_EQ(writer.Commit(), 0u);
  std::map<std::string, std::string> expected = {
      {"/keep.txt", "kept"}, {"/a.bin", a}, {"/d", "<dir>"}, {"/d/b.txt", b}};
  EXPECT_EQ(Tree(target.native()), expected);
}

TEST_F(Writer, AFailedOrIncompleteTaskLeavesTheOldFilesAndNoTemporaryOne) {
  struct Case {
    const char *what;
    std::function<void(FakePlatform *)> fault;
    uint32_t files;     // the task's file count
    uint32_t arriving;  // files that reach the writer
    uint32_t code;
  } cases[] = {
      {"disk full", [](FakePlatform *f) { f->DiskFullAfter(f->BytesWritten() + 10); }, 1, 1,
       ERROR_DISK_FULL},
      {"a file never reached the writer", nullptr, 2, 1, ERR_TARGET_FILE_OPEN},
      {"flush fails", [](FakePlatform *f) { f->FailNext(Op::kSyncFile); }, 1, 1,
       ERR_TARGET_FILE_OPEN},
      {"flush of many files finds the disk full",
       [](FakePlatform *f) {
         f->FailFsAs(FsStatus::kDiskFull);
         f->FailNext(Op::kSyncFile);
       },
       40, 40, ERROR_DISK_FULL},
      {"rename fails", [](FakePlatform *f) { f->FailNext(Op::kRename); }, 1, 1,
       ERR_TARGET_FILE_OPEN},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    target.Write("\\f.txt", "old");
    std::map<std::string, std::string> before = Tree(target.native());
    std::unique_ptr<Rig> r = NewRig();
    r->receiver.files = k.files;
    if (k.fault) k.fault(&fake);
    std::string data = Contents(3 * BLOCK_SIZE, 'n');
    for (uint32_t blk = 0; blk <= 3; ++blk) r->writer.Write(Item(1, "\\f.txt", data, blk));
    for (uint32_t f = 2; f <= k.arriving; ++f)
      r->writer.Write(Item(f, "\\m" + std::to_string(f), "more", 0));
    EXPECT_EQ(r->writer.Commit(), k.code);
    EXPECT_EQ(Tree(target.native()), before);
    fake.DiskFullAfter(UINT64_MAX);
    fake.FailFsAs(FsStatus::kError);
  }
  // A teardown of a task under way removes its files the same way.
  std::map<std::string, std::string> before = Tree(target.native());
  writer.Write(Item(1, "\\f.txt", Contents(50, 'x'), 0));
  writer.Write(Item(2, "\\g\\h.txt", Contents(50, 'y'), 0));
  writer.Close();
  before["/g"] = "<dir>";  // folders are made as the names arrive
  EXPECT_EQ(Tree(target.native()), before);
}

// A folder at a final name would fail its rename: the task fails before
// any other file of it replaces its old one.
TEST_F(Writer, AFolderAtAFinalNameFailsTheTaskBeforeAnyNameIsReplaced) {
  target.Write("\\a.txt", "old a");
  target.Write("\\z\\inside.txt", "a folder's file");
  const std::map<std::string, std::string> before = Tree(target.native());
  receiver.files = 2;
  writer.Write(Item(1, "\\a.txt", Contents(100, 'n'), 0));
  writer.Write(Item(2, "\\z", Contents(100, 'm'), 0));
  EXPECT_EQ(writer.Commit(), static_cast<uint32_t>(ERR_TARGET_FILE_OPEN));
  EXPECT_EQ(Tree(target.native()), before);
}

// What a task that was cut short left in a folder (a receiver killed
// mid-task) goes when a later task writes into that folder; files of
// running processes, and everything not named as a temporary file, stay.
TEST_F(Writer, ATaskSweepsTheFoldersItWritesIntoOfStaleTemporaryFiles) {
  const std::string gone = ".a.txt.00000000000000aa.7ffffffe-0123456789abcdef.brelk";
  const std::string older = ".b.txt.00000000000000bb.brelk";
  const std::string running = TempFileName("c.txt", 0xcc);
  for (const std::string &name : {"\\" + gone, "\\" + older, "\\" + running, "\\sub\\" + gone,
                                  std::string("\\mine.brelk")})
    target.Write(name, "left");
  receiver.files = 1;
  writer.Write(Item(1, "\\a.txt", Contents(100, 'n'), 0));
  EXPECT_EQ(writer.Commit(), 0u);
  std::map<std::string, std::string> tree = Tree(target.native());
  EXPECT_EQ(tree.count("/" + gone), 0u);
  EXPECT_EQ(tree.count("/" + older), 0u);
  EXPECT_EQ(tree.count("/" + running), 1u);
  EXPECT_EQ(tree.count("/mine.brelk"), 1u);
  EXPECT_EQ(tree.count("/sub/" + gone), 1u) << "a folder the task does not write into";
  EXPECT_EQ(tree["/a.txt"], Contents(100, 'n'));
}

TEST_F(Writer, NamesThatStrippingWouldChangeOrThatMeetAreRefused) {
  struct Case {
    const char *what;
    std::vector<std::string> names;  // file 1, 2, ...
    const char *empty_dir;           // made before the files, or null
    bool refused_at_once;            // else the commit finds it
  } cases[] = {
      {"question mark", {"\\a?.txt"}, nullptr, true},
      {"angle brackets", {"\\<b>.txt"}, nullptr, true},
      {"star in a folder", {"\\c*\\d.txt"}, nullptr, true},
      {"slash", {"\\e/f.txt"}, nullptr, true},
      {"two files, one name", {"\\x.txt", "\\x.txt"}, nullptr, false},
      {"two spellings of one name", {"\\y.txt", "\\.\\y.txt"}, nullptr, false},
      {"a file where another file's folder is", {"\\z", "\\z\\w"}, nullptr, false},
      {"a file on an empty folder's name", {"\\e1"}, "\\e1", false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::filesystem::remove_all(target.native());
    std::filesystem::create_directories(target.native());
    std::unique_ptr<Rig> r = NewRig();
    r->receiver.files = static_cast<uint32_t>(k.names.size());
    if (k.empty_dir) {
      EXPECT_EQ(r->writer.CreateDirectoryPath(target.dos() + k.empty_dir), 1);
    }
    uint32_t index = 0;
    for (const std::string &name : k.names) r->writer.Write(Item(++index, name, "data", 0));
    EXPECT_EQ(r->receiver.Reported().size(), k.refused_at_once ? 1u : 0u);
    EXPECT_EQ(r->writer.Commit(), static_cast<uint32_t>(ERR_TARGET_FILE_OPEN));
    // No file lands: neither of two meeting names overwrites the other.
    for (const auto &[path, what] : Tree(target.native())) EXPECT_EQ(what, "<dir>") << path;
  }
}

TEST_F(Writer, ItemsOfAnotherTaskAreNeverWritten) {
  std::string old_data = Contents(2 * BLOCK_SIZE, 'o'), new_data = Contents(10, 'n');
  receiver.task = 1;
  writer.Write(Item(1, "\\old.bin", old_data, 0, true, 1));
  // A new task begins; a block of the old one still comes out of the queue.
  receiver.task = 2;
  receiver.files = 1;
  writer.Write(Item(1, "\\old.bin", old_data, 1, true, 1));
  writer.Write(Item(1, "\\new.txt", new_data, 0, true, 2));
  EXPECT_EQ(writer.Commit(), 0u);
  std::map<std::string, std::string> expected = {{"/new.txt", new_data}};
  EXPECT_EQ(Tree(target.native()), expected);
}

// The sender may end a task on this receiver without the receive thread
// asking for the commit: the write thread's end commits it before telling
// the host.
TEST_F(Writer, TheWriteThreadCommitsATaskThatEndedWithoutAsking) {
  receiver.files = 1;
  receiver.task = 1;
  ASSERT_TRUE(rig->queue.PutDirectory(1, target.dos() + "\\empty", 0));
  WriteItem item = Item(1, "\\e.txt", "end", 0, true, 1);
  DataPacket pkt;
  pkt.file = item.file;
  pkt.last_block = item.last_block;
  pkt.last_length = item.last_length;
  pkt.data_flag = 1;
  pkt.data = item.Data();
  ASSERT_TRUE(rig->queue.PutBlock(1, pkt, item.name, 0));
  receiver.finished = true;
  EXPECT_TRUE(writer.Serve());
  EXPECT_EQ(target.Read("\\e.txt"), "end");
  EXPECT_TRUE(target.IsDirectory("\\empty"));
  EXPECT_EQ(receiver.written, std::vector<uint32_t>{0});
  uint32_t result = 1;
  EXPECT_TRUE(rig->commit.Result(1, &result));
  EXPECT_EQ(result, 0u);
}

// A block as the receive thread decodes it from its datagram.
DataPacket Decoded(const std::vector<uint8_t> &datagram) {
  DataPacket pkt;
  EXPECT_TRUE(DecodeData(Bytes(datagram.data(), datagram.size()), datagram[2], &pkt));
  return pkt;
}

std::vector<uint8_t> Datagram(uint8_t type, uint32_t file, uint32_t block, uint32_t last,
                              uint16_t last_length, const std::string &name, Bytes data) {
  uint8_t field[NAME_FIELD_SIZE];
  uint32_t len = FillNameField(field, name);
  std::vector<uint8_t> out(MAX_PACKET_SIZE);
  out.resize(EncodeData(out.data(), type, file, block, last, type == PKT_DATA ? 1 : 0,
                        last_length, field, len, data));
  return out;
}

TEST_F(Writer, AQueuedBlockCarriesItsDecodedFactsAndIsWrittenWhereTheySay) {
  // File 2 of the task: six blocks, the last of 100 bytes.
  std::string data = Contents(5 * BLOCK_SIZE + 100, 'q');
  auto part = [&](uint32_t b) {
    size_t n = b == 5 ? 100 : BLOCK_SIZE;
    return Bytes(reinterpret_cast<const uint8_t *>(data.data()) + size_t{b} * BLOCK_SIZE, n);
  };
  static const char kKept[] = "\\q.bin";
  receiver.task = 7;
  receiver.files = 1;
  WriteQueue &queue = rig->queue;
  ASSERT_TRUE(queue.PutBlock(7, Decoded(Datagram(PKT_RESEND, 2, 3, 5, 100, "\\q.bin", part(3))),
                             kKept, 0));
  ASSERT_TRUE(queue.PutBlock(7, Decoded(Datagram(PKT_DATA, 2, 5, 5, 100, "\\q.bin", part(5))),
                             kKept, 0));
  struct Facts {
    uint32_t task, file, block, last_block;
    uint16_t last_length, length;
    bool first_pass;
    const char *name;
    bool operator==(const Facts &) const = default;
  };
  auto facts = [](const WriteItem &i) {
    return Facts{i.task, i.file, i.block, i.last_block, i.last_length, i.length, i.first_pass, i.name};
  };
  std::unique_ptr<WriteItem> resend = queue.Take(), last = queue.Take();
  ASSERT_TRUE(resend && last);
  EXPECT_EQ(queue.Take(), nullptr);
  EXPECT_EQ(facts(*resend), (Facts{7, 2, 3, 5, 100, BLOCK_SIZE, false, kKept}));
  EXPECT_EQ(facts(*last), (Facts{7, 2, 5, 5, 100, 100, true, kKept}));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(last->data.data()), 100), data.substr(5 * BLOCK_SIZE));
  writer.Write(*resend);
  writer.Write(*last);
  EXPECT_EQ(fake.writes, (std::vector<WriteCall>{{3 * BLOCK_SIZE, BLOCK_SIZE}, {5 * BLOCK_SIZE, 100}}));
  ASSERT_EQ(writer.Commit(), 0u);
  // The announced length, with the blocks where they belong.
  std::optional<std::string> got = target.Read("\\q.bin");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), data.size());
  EXPECT_EQ(got->substr(3 * BLOCK_SIZE, BLOCK_SIZE), data.substr(3 * BLOCK_SIZE, BLOCK_SIZE));
  EXPECT_EQ(got->substr(5 * BLOCK_SIZE), data.substr(5 * BLOCK_SIZE));
  EXPECT_EQ(got->substr(0, BLOCK_SIZE), std::string(BLOCK_SIZE, '\0'));
}

TEST(WriteQueue, RefusesABlockWhoseDataFallsShortOfItsLength) {
  FakePlatform fake;
  WriteQueue queue(fake);
  std::string data(BLOCK_SIZE, 'x');
  Bytes all(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  struct Case {
    const char *what;
    uint32_t block, last;
    uint16_t last_length;
    size_t carried;
    bool queued;
  } cases[] = {
      {"a whole block", 0, 1, 10, BLOCK_SIZE, true},
      {"a block cut short", 0, 1, 10, BLOCK_SIZE - 1, false},
      {"a last block of its length", 1, 1, 10, 10, true},
      {"a last block cut short", 1, 1, 10, 9, false},
      {"a last length beyond a block", 1, 1, BLOCK_SIZE + 1, BLOCK_SIZE, false},
      {"a block beyond the last", 2, 1, 10, BLOCK_SIZE, false},
  };
  for (const Case &k : cases) {
    DataPacket pkt;
    pkt.file = 1;
    pkt.block = k.block;
    pkt.last_block = k.last;
    pkt.last_length = k.last_length;
    pkt.data = all.first(k.carried);
    EXPECT_EQ(queue.PutBlock(1, pkt, "\\f", 0), k.queued) << k.what;
  }
}

TEST(WriteQueue, IsBoundedAResendWaitsForRoomAndItemsAreReused) {
  FakePlatform fake;
  WriteQueue queue(fake);
  queue.SetCapacity(2);
  std::string data(BLOCK_SIZE, 'x');
  DataPacket pkt;
  pkt.file = 1;
  pkt.last_block = 9;
  pkt.data = Bytes(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  auto put = [&](uint32_t block, uint32_t wait_ms) {
    pkt.block = block;
    return queue.PutBlock(1, pkt, "\\f", wait_ms);
  };
  ASSERT_TRUE(put(0, 0));
  ASSERT_TRUE(put(1, 0));
  // A first-pass block finds no room and is not kept; a resend gives up
  // once its wait has passed with nobody taking.
  EXPECT_FALSE(put(2, 0));
  EXPECT_FALSE(put(2, 20));
  EXPECT_EQ(queue.Size(), 2u);
  // A resend that waits gets the room a take makes.
  std::thread taker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.Recycle(queue.Take());
  });
  EXPECT_TRUE(put(2, 60000));
  taker.join();
  EXPECT_EQ(queue.Size(), 2u);
  // The item given back is the one the next put fills: nothing is allocated.
  std::unique_ptr<WriteItem> item = queue.Take();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->block, 1u);
  const WriteItem *address = item.get();
  queue.Recycle(std::move(item));
  ASSERT_TRUE(put(3, 0));
  EXPECT_EQ(queue.Take()->block, 2u);
  std::unique_ptr<WriteItem> reused = queue.Take();
  EXPECT_EQ(reused.get(), address);
  EXPECT_EQ(reused->block, 3u);
}

// A ten-byte block 0 of file 1, its only block.
struct SmallBlock {
  std::string data = std::string(10, 'x');
  DataPacket pkt;
  SmallBlock() {
    pkt.file = 1;
    pkt.last_length = 10;
    pkt.data = Bytes(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  }
};

// Starts a taker waiting for work, lets it settle (and checks that it
// still sleeps when it_sleeps), then runs event and expects the taker back:
// only a missed wake-up keeps it asleep for the ten seconds given.
void ExpectTakerWokenBy(WriteQueue &queue, const std::function<void()> &event, bool it_sleeps) {
  const uint64_t seen = queue.Generation();
  std::atomic<bool> returned{false};
  std::thread taker([&] {
    queue.WaitForWork(seen);
    returned = true;
  });
  if (it_sleeps) {
    // Long enough for the taker to be waiting, mostly; one that is not yet
    // sees the event when it looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned);
  }
  event();
  for (int i = 0; i < 10000 && !returned; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(returned);
  if (!returned) queue.Wake();
  taker.join();
}

TEST(WriteQueue, AnIdleTakerSleepsUntilAPutOrAWake) {
  FakePlatform fake;
  WriteQueue queue(fake);
  SmallBlock block;
  struct Case {
    const char *what;
    std::function<void()> event;
  } cases[] = {
      {"a put", [&] { ASSERT_TRUE(queue.PutBlock(1, block.pkt, "\\f", 0)); }},
      {"a wake", [&] { queue.Wake(); }},
      {"a clear", [&] { queue.Clear(); }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    queue.Clear();
    ExpectTakerWokenBy(queue, k.event, false);
  }
}

TEST(WriteQueue, ItemsTakenTogetherComeInOrderAndHoldTheirRoomUntilGivenBack) {
  FakePlatform fake;
  WriteQueue queue(fake);
  queue.SetCapacity(3);
  std::string data(BLOCK_SIZE, 'x');
  DataPacket pkt;
  pkt.file = 1;
  pkt.last_block = 9;
  pkt.data = Bytes(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  auto put = [&](uint32_t block) {
    pkt.block = block;
    return queue.PutBlock(1, pkt, "\\f", 0);
  };
  for (uint32_t b = 0; b < 3; ++b) ASSERT_TRUE(put(b));
  WriteBatch taken;
  queue.Take(&taken, 2);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0]->block, 0u);
  EXPECT_EQ(taken[1]->block, 1u);
  EXPECT_EQ(queue.Size(), 1u);
  // The writer still holds two blocks: a put finds the queue full until it
  // gives them back, so the bound counts them too.
  EXPECT_FALSE(put(3));
  queue.Recycle(&taken);
  EXPECT_TRUE(taken.empty());
  EXPECT_TRUE(put(3));
  EXPECT_TRUE(put(4));
  EXPECT_FALSE(put(5));
  // The rest, in order; nothing more is there.
  queue.Take(&taken);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0]->block, 2u);
  EXPECT_EQ(taken[2]->block, 4u);
  WriteBatch none;
  queue.Take(&none);
  EXPECT_TRUE(none.empty());
  // A put waiting for room gets it when a batch is given back.
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.Recycle(&taken);
  });
  pkt.block = 5;
  EXPECT_TRUE(queue.PutBlock(1, pkt, "\\f", 60000));
  giver.join();
  EXPECT_EQ(queue.Size(), 1u);
}

// Waits of the platform last an hour: a taker that returns has been woken.
class SlowWaits : public FakePlatform {
 public:
  std::chrono::nanoseconds RealDuration(uint32_t) override { return std::chrono::hours(1); }
};

TEST(WriteQueue, AGatheringTakerWakesAtOnceForAWakeAClearOrAFullBatch) {
  SlowWaits slow;
  WriteQueue queue(slow);
  SmallBlock block;
  struct Case {
    const char *what;
    std::function<void()> event;
  } cases[] = {
      // A commit asked for, or the task's end, calls Wake.
      {"a wake", [&] { queue.Wake(); }},
      {"a clear", [&] { queue.Clear(); }},
      {"the batch complete", [&] { ASSERT_TRUE(queue.PutBlock(1, block.pkt, "\\f", 0)); }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    queue.Clear();
    queue.SetWakeBatch(2);
    // One item waits, fewer than the batch: the taker gathers.
    ASSERT_TRUE(queue.PutBlock(1, block.pkt, "\\f", 0));
    ExpectTakerWokenBy(queue, k.event, true);
  }
}

// Records, at each write, whether a directory exists.
class WatchingPlatform : public FakePlatform {
 public:
  explicit WatchingPlatform(std::string watched) : watched_(std::move(watched)) {}
  std::unique_ptr<File> WrapFile(std::unique_ptr<File> f) override {
    return std::make_unique<Watcher>(std::move(f), this);
  }
  std::vector<bool> seen;

 private:
  class Watcher : public ForwardingFile {
   public:
    Watcher(std::unique_ptr<File> f, WatchingPlatform *p) : ForwardingFile(std::move(f)), p_(p) {}
    IoStatus WriteAt(uint64_t o, const void *b, size_t n) override {
      p_->seen.push_back(std::filesystem::is_directory(p_->watched_));
      return ForwardingFile::WriteAt(o, b, n);
    }

   private:
    WatchingPlatform *p_;
  };
  std::string watched_;
};

TEST(WriterDirectories, AreMadeInQueueOrderWithTheBlocksAndFailTheTaskOnce) {
  TempTarget target;
  WatchingPlatform fake(target.Native("\\e"));
  fake.FailCreateDirectory("\\bad");
  Rig r(fake, target.dos());
  r.receiver.task = 2;
  r.receiver.files = 2;
  auto block = [&](uint32_t file, const char *name) {
    WriteItem item = Item(file, name, "data", 0, true, 2);
    DataPacket pkt;
    pkt.file = file;
    pkt.last_length = item.last_length;
    pkt.data_flag = 1;
    pkt.data = item.Data();
    ASSERT_TRUE(r.queue.PutBlock(2, pkt, item.name, 0));
  };
  // Of the task before: never made.
  ASSERT_TRUE(r.queue.PutDirectory(1, target.dos() + "\\old", 0));
  block(1, "\\a.txt");
  ASSERT_TRUE(r.queue.PutDirectory(2, target.dos() + "\\e", 0));
  // Each copy of an announcement that cannot be made.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.queue.PutDirectory(2, target.dos() + "\\bad", 0));
  block(2, "\\b.txt");
  r.receiver.finished = true;
  EXPECT_TRUE(r.writer.Serve());
  // The directory came after file 1's block and before file 2's.
  EXPECT_EQ(fake.seen, (std::vector<bool>{false, true}));
  EXPECT_FALSE(target.Exists("\\old"));
  EXPECT_EQ(r.receiver.Reported(), std::vector<uint32_t>{ERR_TARGET_FILE_OPEN});
  EXPECT_EQ(r.receiver.written, std::vector<uint32_t>{ERR_TARGET_FILE_OPEN});
  // A failed task leaves none of its files.
  EXPECT_FALSE(target.Exists("\\a.txt"));
  EXPECT_FALSE(target.Exists("\\b.txt"));
}

// The receive thread asks the running write thread for the commit and
// waits: whatever was queued before, directories too, is done first.
TEST(CommitBarrier, ACommitComesAfterEverythingQueuedBeforeIt) {
  struct Case {
    const char *what;
    const char *failing_dir;  // a directory that cannot be made, or null
    uint32_t code;
  } cases[] = {{"every item done", nullptr, 0},
               {"a queued directory that cannot be made", "\\e", ERR_TARGET_FILE_OPEN}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    TempTarget target;
    FakePlatform fake;
    if (k.failing_dir) fake.FailCreateDirectory(k.failing_dir);
    Rig r(fake, target.dos());
    r.receiver.task = 1;
    r.receiver.files = 1;
    r.commit.SetWriterRunning(true);
    bool finished = false;
    std::thread write_thread([&] { finished = r.writer.Serve(); });
    WriteItem item = Item(1, "\\f.txt", "contents", 0, true, 1);
    DataPacket pkt;
    pkt.file = 1;
    pkt.last_length = item.last_length;
    pkt.data_flag = 1;
    pkt.data = item.Data();
    ASSERT_TRUE(r.queue.PutBlock(1, pkt, item.name, 0));
    ASSERT_TRUE(r.queue.PutDirectory(1, target.dos() + "\\e", 0));
    ASSERT_TRUE(r.commit.Ask(1));
    r.queue.Wake();
    uint32_t result = UINT32_MAX;
    EXPECT_TRUE(r.commit.Wait(1, std::chrono::seconds(60), &result));
    EXPECT_EQ(result, k.code);
    EXPECT_EQ(target.IsDirectory("\\e"), k.code == 0);
    EXPECT_EQ(target.Read("\\f.txt"), k.code == 0 ? std::optional<std::string>("contents")
                                                  : std::nullopt);
    // The end of the task stops the thread, which tells what became of it.
    r.receiver.finished = true;
    r.queue.Wake();
    write_thread.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(r.receiver.written, std::vector<uint32_t>{k.code});
  }
  // A writer that stops serving ends the wait, without a result.
  CommitBarrier barrier;
  barrier.SetWriterRunning(true);
  ASSERT_TRUE(barrier.Ask(5));
  std::thread stop([&] { barrier.SetWriterRunning(false); });
  uint32_t result = 0;
  EXPECT_FALSE(barrier.Wait(5, std::chrono::seconds(60), &result));
  stop.join();
  EXPECT_FALSE(barrier.Ask(6));
}

#if !defined(_WIN32)  // POSIX owners and the POSIX lookups beneath a root
TEST_F(Writer, WhatRootWritesIntoAnotherUsersFolderIsThatUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 12345;
  ASSERT_EQ(chown(target.native().c_str(), kUser, kUser), 0);
  receiver.files = 1;
  writer.Write(Item(1, "\\sub\\o.txt", "data", 0));
  ASSERT_EQ(writer.Commit(), 0u);
  for (const char *rel : {"/sub", "/sub/o.txt"}) {
    struct stat st;
    ASSERT_EQ(lstat((target.native() + rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_uid, kUser) << rel;
    EXPECT_EQ(st.st_gid, kUser) << rel;
  }
}

// Links planted around the target, with each way of looking names up.
class Confinement : public ::testing::TestWithParam<BeneathLookup> {
 public:
  void SetUp() override {
    SetBeneathLookup(GetParam());
    root = base.native() + "/root";
    outside = base.native() + "/outside";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(outside + "/dir");
    std::ofstream(outside + "/secret.txt") << "secret";
    BrelkMapDrive('Y', root.c_str());
  }
  void TearDown() override {
    BrelkMapDrive('Y', nullptr);
    SetBeneathLookup(BeneathLookup::kAuto);
  }
  void Link(const std::string &rel, const std::string &to) {
    std::filesystem::create_directories(std::filesystem::path(root + rel).parent_path());
    std::filesystem::create_symlink(to, root + rel);
  }

  FakePlatform fake;
  TempTarget base;
  std::string root, outside;
};

TEST_P(Confinement, NothingOutsideTheRootIsWritten) {
  struct Case {
    const char *what;
    std::function<void(Confinement *)> plant;
    const char *target;
    RootKind kind;
    const char *name;
    uint32_t code;
    const char *lands;  // where the file lands below the root, if anywhere
  } cases[] = {
      {"link to a file outside", [](Confinement *t) { t->Link("/t/a.txt", t->outside + "/secret.txt"); },
       "Y:\\t", RootKind::kDrive, "\\a.txt", 0, "/t/a.txt"},
      {"link to a missing file outside", [](Confinement *t) { t->Link("/t/b.txt", t->outside + "/new.txt"); },
       "Y:\\t", RootKind::kDrive, "\\b.txt", 0, "/t/b.txt"},
      {"link to a directory outside", [](Confinement *t) { t->Link("/t/sub", t->outside + "/dir"); },
       "Y:\\t", RootKind::kDrive, "\\sub\\c.txt", ERR_TARGET_FILE_OPEN, nullptr},
      {"the target a link", [](Confinement *t) { t->Link("/t", t->outside + "/dir"); },
       "Y:\\t", RootKind::kDrive, "\\d.txt", ERR_TARGET_FILE_OPEN, nullptr},
      {"a parent of the target a link", [](Confinement *t) { t->Link("/p", t->outside); },
       "Y:\\p\\t", RootKind::kDrive, "\\e.txt", ERR_TARGET_FILE_OPEN, nullptr},
      {"a target climbing out", nullptr, "Y:\\t\\..\\..\\outside", RootKind::kDrive, "\\f.txt",
       ERR_TARGET_FILE_OPEN, nullptr},
      {"a special folder that is a link", [](Confinement *t) { t->Link("/home/anna/Desktop", t->outside + "/dir"); },
       "Y:\\home\\anna\\Desktop", RootKind::kFolder, "\\g.txt", ERR_TARGET_FILE_OPEN, nullptr},
      {"a special folder, a link below it", [](Confinement *t) { t->Link("/home/bob/Desktop/h.txt", t->outside + "/secret.txt"); },
       "Y:\\home\\bob\\Desktop", RootKind::kFolder, "\\h.txt", 0, "/home/bob/Desktop/h.txt"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    if (k.plant) k.plant(this);
    std::map<std::string, std::string> before = Tree(outside);
    Rig r(fake, k.target, k.kind);
    r.receiver.files = 1;
    r.writer.Write(Item(1, k.name, "received", 0));
    EXPECT_EQ(r.writer.Commit(), k.code);
    EXPECT_EQ(Tree(outside), before);
    if (k.lands) {
      EXPECT_FALSE(std::filesystem::is_symlink(root + k.lands));
      std::ifstream in(root + k.lands);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "received");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lookups, Confinement,
                         ::testing::Values(BeneathLookup::kAuto, BeneathLookup::kComponentWalk),
                         [](const ::testing::TestParamInfo<BeneathLookup> &info) {
                           return info.param == BeneathLookup::kAuto
                                      ? std::string(HaveOpenat2() ? "openat2" : "auto_without_openat2")
                                      : std::string("component_walk");
                         });

#endif

TEST(CreateDirectoryPath, MakesEveryMissingDirectoryBelowTheTargetOnly) {
  FakePlatform fake;
  TempTarget target;
  Rig r(fake, target.dos());
  EXPECT_EQ(r.writer.CreateDirectoryPath(target.dos() + "\\a\\b\\c"), 1);
  EXPECT_TRUE(target.IsDirectory("\\a\\b\\c"));
  EXPECT_EQ(r.writer.CreateDirectoryPath(target.dos() + "\\a\\b\\c"), 1);
  EXPECT_EQ(r.writer.CreateDirectoryPath(target.dos() + "\\a\\..\\..\\up"), 0);
  EXPECT_EQ(r.writer.CreateDirectoryPath("Z:\\elsewhere"), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(target.native()).parent_path() / "up"));
}

}  // namespace
}  // namespace brelk::test
