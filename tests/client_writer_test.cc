// The write thread's block writing on its own: runs of consecutive blocks,
// resends, the announced file length, names that would leave the target,
// path lengths and write failures; the temporary files and their commit,
// names refused or colliding, items of another task, links planted around
// the target (with openat2 and with the component walk) and the owner of
// what root writes. Writes are observed through a platform that records
// every WriteAt.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/multicast_client.h"
#include "platform/posix_directories.h"
#include "support/fake_platform.h"
#include "support/temp_target.h"

namespace brelk::test {
namespace {

struct WriteCall {
  uint64_t offset;
  size_t length;
  bool operator==(const WriteCall &) const = default;
};

// Records the offset and length of every write into a file the writer opens.
class RecordingPlatform : public FakePlatform {
 public:
  std::unique_ptr<File> WrapFile(std::unique_ptr<File> f) override {
    return std::make_unique<Recorder>(std::move(f), this);
  }
  std::vector<WriteCall> writes;

 private:
  class Recorder : public ForwardingFile {
   public:
    Recorder(std::unique_ptr<File> f, RecordingPlatform *p) : ForwardingFile(std::move(f)), p_(p) {}
    IoStatus WriteAt(uint64_t o, const void *b, size_t n) override {
      p_->writes.push_back({o, n});
      return ForwardingFile::WriteAt(o, b, n);
    }

   private:
    RecordingPlatform *p_;
  };
};

std::string Contents(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

// Block b of a file of the given contents, as PKT_DATA (first pass) or
// PKT_RESEND, queued for task task.
WriteItem Item(uint32_t file, const std::string &name, const std::string &contents, uint32_t b,
               bool first_pass = true, uint32_t task = 0) {
  uint8_t field[NAME_FIELD_SIZE];
  uint32_t len = FillNameField(field, name);
  size_t off = std::min<size_t>(size_t{b} * BLOCK_SIZE, contents.size());
  size_t n = std::min<size_t>(BLOCK_SIZE, contents.size() - off);
  // The receive thread hands the writer the name it keeps for the file; a
  // set keeps each test name at one address for the test's life.
  static std::set<std::string> kept;
  WriteItem item;
  item.task = task;
  item.name = kept.insert(name).first->c_str();
  EncodeData(item.bytes.data(), first_pass ? PKT_DATA : PKT_RESEND, file, b,
             static_cast<uint32_t>(contents.size() / BLOCK_SIZE), first_pass ? 1 : 0,
             static_cast<uint16_t>(contents.size() % BLOCK_SIZE), field, len,
             Bytes(reinterpret_cast<const uint8_t *>(contents.data()) + off, n));
  return item;
}

// Every entry below dir, with a file's contents, a link's target or "<dir>".
std::map<std::string, std::string> Tree(const std::string &dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    std::string key = e.path().string().substr(dir.size());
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
  void SetUp() override {
    client.StoreTargetPath(target.dos());
    client.m_HostWnd = reinterpret_cast<HWND>(0x1);
  }
  std::vector<uintptr_t> EndCodes() {
    std::vector<uintptr_t> codes;
    for (const PostedMessage &m : fake.Posted())
      if (m.message == WM_TRANS_END) codes.push_back(m.wparam);
    return codes;
  }
  int FinishOnes() {
    int n = 0;
    for (const SentDatagram &d : fake.Sent())
      if (d.bytes.size() == FINISH_SIZE && d.bytes[2] == PKT_FINISH && d.bytes[3] == 1) ++n;
    return n;
  }

  RecordingPlatform fake;
  ScopedPlatform use{&fake};
  TempTarget target;
  CMultiCastClient client;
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
    CMultiCastClient c;
    c.StoreTargetPath(target.dos());
    std::string data = Contents(k.size, 'a');
    std::vector<uint32_t> blocks = k.blocks;
    if (blocks.empty())
      for (uint32_t b = 0; b <= k.size / K; ++b) blocks.push_back(b);
    for (uint32_t b : blocks) c.WriteBlock(Item(1, "\\f.bin", data, b));
    c.WriteRun();  // what the write thread does at the end of a task
    EXPECT_EQ(fake.writes, k.expected) << k.what;
  }
}

TEST_F(Writer, PendingRunIsWrittenBeforeAnotherFileOrAResend) {
  std::string one = Contents(20 * BLOCK_SIZE, 'a'), two = Contents(3 * BLOCK_SIZE, 'b');
  for (uint32_t b = 0; b < 10; ++b) client.WriteBlock(Item(1, "\\one", one, b));
  EXPECT_TRUE(fake.writes.empty());
  client.WriteBlock(Item(2, "\\two", two, 0));
  client.WriteBlock(Item(2, "\\two", two, 1));
  client.WriteBlock(Item(2, "\\two", two, 3, /*first_pass=*/false));
  EXPECT_EQ(fake.writes, (std::vector<WriteCall>{
                             {0, 10 * BLOCK_SIZE}, {0, 2 * BLOCK_SIZE}, {3 * BLOCK_SIZE, 0}}));
}

TEST_F(Writer, FileReplacesAnOlderLongerFileOnlyAtTheCommit) {
  target.Write("\\old.txt", std::string(5000, 'X'));
  std::string fresh = Contents(1500, 'a');
  client.WriteBlock(Item(1, "\\old.txt", fresh, 0));
  client.WriteBlock(Item(1, "\\old.txt", fresh, 1));
  EXPECT_EQ(target.Read("\\old.txt"), std::string(5000, 'X'));
  EXPECT_EQ(client.CommitFiles(), 0u);
  EXPECT_EQ(target.Read("\\old.txt"), fresh);
}

TEST_F(Writer, NamesOutsideTheTargetAreRefused) {
  const char *names[] = {"\\..\\escape.txt", "\\sub\\..\\..\\escape.txt", "C:\\escape.txt",
                         "escape.txt", "\\.?.\\escape.txt"};
  std::string data = Contents(10, 'a');
  uint32_t index = 1;
  for (const char *name : names) {
    fake.ClearSent();
    // Each name as the first failure of its task (a task tells its end once).
    client.m_Outcome.Begin();
    client.WriteBlock(Item(index++, name, data, 0));
    EXPECT_EQ(FinishOnes(), 1) << name;
  }
  EXPECT_EQ(EndCodes(), std::vector<uintptr_t>(std::size(names), ERR_TARGET_FILE_OPEN));
  EXPECT_TRUE(fake.writes.empty());
  EXPECT_EQ(client.EndCode(), static_cast<uint32_t>(ERR_TARGET_FILE_OPEN));
  std::string parent = target.native().substr(0, target.native().rfind('/'));
  EXPECT_FALSE(std::filesystem::exists(parent + "/escape.txt"));
  EXPECT_FALSE(std::filesystem::exists(target.native() + "escape.txt"));
}

TEST_F(Writer, PathOfExactly260IsWrittenAnd261Refused) {
  std::string data = Contents(3, 'a');
  size_t base = target.dos().size() + 1;  // the name's leading backslash
  std::string ok = "\\" + std::string(MAX_PATH - base, 'n');
  std::string too_long = "\\" + std::string(MAX_PATH - base + 1, 'm');
  ASSERT_EQ((target.dos() + ok).size(), MAX_PATH);
  client.WriteBlock(Item(1, ok, data, 0));
  client.WriteBlock(Item(2, too_long, data, 0));
  EXPECT_EQ(fake.writes, (std::vector<WriteCall>{{0, 3}}));
  EXPECT_EQ(EndCodes(), (std::vector<uintptr_t>{ERR_PATH_TOO_LONG}));
}

TEST_F(Writer, WriteFailuresAreReported) {
  struct Case {
    const char *what;
    bool disk_full;
    uintptr_t code;
  } cases[] = {{"disk full", true, ERROR_DISK_FULL}, {"cannot open", false, ERR_TARGET_FILE_OPEN}};
  for (const Case &k : cases) {
    RecordingPlatform f;
    ScopedPlatform u(&f);
    if (k.disk_full)
      f.DiskFullAfter(BLOCK_SIZE);
    else
      f.FailOpen("\\w.bin");
    CMultiCastClient c;
    c.StoreTargetPath(target.dos());
    c.m_HostWnd = reinterpret_cast<HWND>(0x1);
    std::string data = Contents(3 * BLOCK_SIZE, 'a');
    for (uint32_t b = 0; b <= 3; ++b) c.WriteBlock(Item(1, "\\w.bin", data, b, false));
    std::vector<uintptr_t> codes;
    for (const PostedMessage &m : f.Posted())
      if (m.message == WM_TRANS_END) codes.push_back(m.wparam);
    ASSERT_FALSE(codes.empty()) << k.what;
    EXPECT_EQ(codes.front(), k.code) << k.what;
    EXPECT_EQ(c.EndCode(), static_cast<uint32_t>(k.code)) << k.what;
  }
}

TEST_F(Writer, ACompleteTaskLeavesExactlyItsFiles) {
  target.Write("\\keep.txt", "kept");
  std::string a = Contents(2 * BLOCK_SIZE + 3, 'a'), b = Contents(7, 'b');
  client.m_FileCount = 2;
  client.WriteBlock(Item(1, "\\a.bin", a, 0));
  client.WriteBlock(Item(2, "\\d\\b.txt", b, 0));
  // A resend of file 1 goes into its temporary file again.
  client.WriteBlock(Item(1, "\\a.bin", a, 2, false));
  client.WriteBlock(Item(1, "\\a.bin", a, 1, false));
  EXPECT_EQ(Tree(target.native()).count("/a.bin"), 0u);
  EXPECT_EQ(client.CommitFiles(), 0u);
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
    CMultiCastClient c;
    c.StoreTargetPath(target.dos());
    c.m_FileCount = k.files;
    if (k.fault) k.fault(&fake);
    std::string data = Contents(3 * BLOCK_SIZE, 'n');
    for (uint32_t blk = 0; blk <= 3; ++blk) c.WriteBlock(Item(1, "\\f.txt", data, blk));
    for (uint32_t f = 2; f <= k.arriving; ++f)
      c.WriteBlock(Item(f, "\\m" + std::to_string(f), "more", 0));
    EXPECT_EQ(c.CommitFiles(), k.code);
    EXPECT_EQ(Tree(target.native()), before);
    fake.DiskFullAfter(UINT64_MAX);
    fake.FailFsAs(FsStatus::kError);
  }
  // A teardown of a task under way removes its files the same way.
  std::map<std::string, std::string> before = Tree(target.native());
  client.WriteBlock(Item(1, "\\f.txt", Contents(50, 'x'), 0));
  client.WriteBlock(Item(2, "\\g\\h.txt", Contents(50, 'y'), 0));
  client.DiscardFiles();
  before["/g"] = "<dir>";  // folders are made as the names arrive
  EXPECT_EQ(Tree(target.native()), before);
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
    CMultiCastClient c;
    c.StoreTargetPath(target.dos());
    c.m_FileCount = static_cast<uint32_t>(k.names.size());
    if (k.empty_dir) {
      EXPECT_EQ(c.CreateDirectoryPath(target.dos() + k.empty_dir), 1);
    }
    fake.ClearSent();
    uint32_t index = 0;
    for (const std::string &name : k.names) c.WriteBlock(Item(++index, name, "data", 0));
    EXPECT_EQ(FinishOnes(), k.refused_at_once ? 1 : 0);
    EXPECT_EQ(c.CommitFiles(), static_cast<uint32_t>(ERR_TARGET_FILE_OPEN));
    // No file lands: neither of two meeting names overwrites the other.
    for (const auto &[path, what] : Tree(target.native())) EXPECT_EQ(what, "<dir>") << path;
  }
}

TEST_F(Writer, ItemsOfAnotherTaskAreNeverWritten) {
  std::string old_data = Contents(2 * BLOCK_SIZE, 'o'), new_data = Contents(10, 'n');
  client.m_TaskSerial = 1;
  client.WriteBlock(Item(1, "\\old.bin", old_data, 0, true, 1));
  // A new task begins; a block of the old one still comes out of the queue.
  client.m_TaskSerial = 2;
  client.m_FileCount = 1;
  client.WriteBlock(Item(1, "\\old.bin", old_data, 1, true, 1));
  client.WriteBlock(Item(1, "\\new.txt", new_data, 0, true, 2));
  EXPECT_EQ(client.CommitFiles(), 0u);
  std::map<std::string, std::string> expected = {{"/new.txt", new_data}};
  EXPECT_EQ(Tree(target.native()), expected);
}

// The sender may end a task on this receiver without the receive thread
// asking for the commit: the write thread's end commits it before telling
// the host.
TEST_F(Writer, TheWriteThreadCommitsATaskThatEndedWithoutAsking) {
  client.m_WriteDoneEvent = std::make_unique<Event>(client.m_Platform);
  client.m_FileCount = 1;
  client.m_WriteQueue.push_back(std::make_unique<WriteItem>(Item(1, "\\e.txt", "end", 0)));
  client.m_Finished = true;
  CMultiCastClient::WriteThreadProc(&client);
  EXPECT_EQ(target.Read("\\e.txt"), "end");
  std::vector<PostedMessage> posted = fake.Posted();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().message, static_cast<uint32_t>(WM_TRANS_END));
  EXPECT_EQ(posted.back().wparam, 0u);
  EXPECT_EQ(posted.back().lparam, 1);
}

TEST_F(Writer, WhatRootWritesIntoAnotherUsersFolderIsThatUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 12345;
  ASSERT_EQ(chown(target.native().c_str(), kUser, kUser), 0);
  client.m_FileCount = 1;
  client.WriteBlock(Item(1, "\\sub\\o.txt", "data", 0));
  ASSERT_EQ(client.CommitFiles(), 0u);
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
  ScopedPlatform use{&fake};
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
    CMultiCastClient c;
    c.StoreTargetPath(k.target, k.kind);
    c.m_FileCount = 1;
    c.WriteBlock(Item(1, k.name, "received", 0));
    EXPECT_EQ(c.CommitFiles(), k.code);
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

TEST(CreateDirectoryPath, MakesEveryMissingDirectoryBelowTheTargetOnly) {
  TempTarget target;
  CMultiCastClient c;
  c.StoreTargetPath(target.dos());
  EXPECT_EQ(c.CreateDirectoryPath(target.dos() + "\\a\\b\\c"), 1);
  EXPECT_TRUE(target.IsDirectory("\\a\\b\\c"));
  EXPECT_EQ(c.CreateDirectoryPath(target.dos() + "\\a\\b\\c"), 1);
  EXPECT_EQ(c.CreateDirectoryPath(target.dos() + "\\a\\..\\..\\up"), 0);
  EXPECT_EQ(c.CreateDirectoryPath("Z:\\elsewhere"), 0);
  std::string parent = target.native().substr(0, target.native().rfind('/'));
  EXPECT_FALSE(std::filesystem::exists(parent + "/up"));
}

}  // namespace
}  // namespace brelk::test
