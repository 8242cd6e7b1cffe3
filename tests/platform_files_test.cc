// Files and directories of the POSIX platform, in a temporary folder mapped
// to drive T:.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brelk.h"
#include "platform/platform.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

class PlatformFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brelk-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The mapping is process-wide, so TearDown takes it back and the next test starts with its own
    // folder.
    BrelkMapDrive('T', dir_.c_str());
  }
  void TearDown() override {
    BrelkMapDrive('T', nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Touch(const std::string &name, const std::string &content = "") {
    std::ofstream(dir_ + "/" + name) << content;
  }
  Platform *P() { return &DefaultPlatform(); }
  std::string dir_;
};

// Byte order puts "B.txt" before "a", as capitals have lower codes, which a sort that ignores case
// would not do. Links are reported by what they lead to, and one that leads nowhere counts as
// kOther, like the FIFO.
TEST_F(PlatformFilesTest, ListDirectoryIsSortedByteWiseWithKinds) {
  Touch("b.txt");
  Touch("B.txt");
  Touch("a");
  ASSERT_TRUE(P()->CreateDirectory("T:\\sub"));
  EXPECT_FALSE(P()->CreateDirectory("T:\\sub"));  // exists
  fs::create_symlink(dir_ + "/sub", dir_ + "/link");
  fs::create_symlink(dir_ + "/a", dir_ + "/link_a");
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/link_none");
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  std::vector<DirEntry> entries;
  ASSERT_TRUE(P()->ListDirectory("T:\\", &entries));
  // Copied into pairs so that names, kinds and order are compared in one step and a failure prints
  // both lists.
  std::vector<std::pair<std::string, PathKind>> got;
  for (const DirEntry &e : entries) got.emplace_back(e.name, e.kind);
  std::vector<std::pair<std::string, PathKind>> want = {
      {"B.txt", PathKind::kFile},          {"a", PathKind::kFile},
      {"b.txt", PathKind::kFile},          {"fifo", PathKind::kOther},
      {"link", PathKind::kLinkToDirectory}, {"link_a", PathKind::kLinkToFile},
      {"link_none", PathKind::kOther},     {"sub", PathKind::kDirectory}};
  EXPECT_EQ(got, want);
  EXPECT_FALSE(P()->ListDirectory("T:\\missing", &entries));
  EXPECT_FALSE(P()->ListDirectory("Q:\\", &entries));  // unmapped drive
}

// A dangling link is kOther and not kMissing, because the link itself exists. A trailing backslash
// does not turn a link to a folder into a plain folder.
TEST_F(PlatformFilesTest, QueryPathKinds) {
  Touch("f");
  fs::create_directory(dir_ + "/d");
  fs::create_symlink(dir_ + "/f", dir_ + "/lf");
  fs::create_symlink(dir_ + "/d", dir_ + "/ld");
  fs::create_symlink(dir_ + "/gone", dir_ + "/lg");
  ASSERT_EQ(mkfifo((dir_ + "/p").c_str(), 0644), 0);
  struct Case {
    const char *path;
    PathKind kind;
  } cases[] = {
      {"T:\\f", PathKind::kFile},           {"T:\\", PathKind::kDirectory},
      {"T:\\d", PathKind::kDirectory},      {"T:\\nope", PathKind::kMissing},
      {"T:\\lf", PathKind::kLinkToFile},    {"T:\\ld", PathKind::kLinkToDirectory},
      {"T:\\lg", PathKind::kOther},         {"T:\\p", PathKind::kOther},
      {"T:\\ld\\", PathKind::kLinkToDirectory},
  };
  for (const Case &c : cases) EXPECT_EQ(P()->QueryPath(c.path), c.kind) << c.path;
  // A drive mapped to a link is the folder it leads to.
  BrelkMapDrive('T', (dir_ + "/ld").c_str());
  // The same link reported as kLinkToDirectory above is an ordinary folder once it is the drive's
  // root.
  EXPECT_EQ(P()->QueryPath("T:\\"), PathKind::kDirectory);
}

TEST_F(PlatformFilesTest, StampGivesSizeAndModificationTime) {
  Touch("s", "abc");
  // The first entry is the access time, left as it is; the second sets the modification time to
  // 1000000000 seconds and 123 nanoseconds.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/s").c_str(), times, 0), 0);
  auto f = P()->OpenFile("T:\\s", FileMode::kRead);
  ASSERT_NE(f, nullptr);
  FileStamp stamp;
  ASSERT_TRUE(f->Stamp(&stamp));
  // The time is one number in nanoseconds: 1000000000 seconds times 1000000000, plus 123. A stamp
  // rounded to seconds or microseconds would lose the 123.
  EXPECT_EQ(stamp, (FileStamp{3, 1'000'000'000'000'000'123}));
}

// Neither kRead nor kWriteExisting makes a missing file. kWriteExisting keeps the content and
// changes only the bytes written, while kCreate empties a file that is already there.
TEST_F(PlatformFilesTest, OpenModes) {
  EXPECT_EQ(P()->OpenFile("T:\\new", FileMode::kRead), nullptr);
  EXPECT_EQ(P()->OpenFile("T:\\new", FileMode::kWriteExisting), nullptr);
  EXPECT_EQ(P()->OpenFile("T:\\", FileMode::kRead), nullptr);  // a folder is no file
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  EXPECT_EQ(P()->OpenFile("T:\\fifo", FileMode::kRead), nullptr);  // nor a FIFO (no hang)
  Touch("old", "0123456789");
  {
    auto f = P()->OpenFile("T:\\old", FileMode::kWriteExisting);
    ASSERT_NE(f, nullptr);
    // Two bytes at offset 2 turn 0123456789 into 01ab456789; the length stays at 10.
    EXPECT_EQ(f->WriteAt(2, "ab", 2), IoStatus::kOk);
  }
  {
    auto f = P()->OpenFile("T:\\old", FileMode::kRead);
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    EXPECT_EQ(f->ReadAt(0, buf, sizeof buf), 10);  // kept, not truncated
    EXPECT_EQ(std::string(buf, 10), "01ab456789");
    // Reading at the very end gives 0 bytes, not an error.
    EXPECT_EQ(f->ReadAt(10, buf, 4), 0);
    EXPECT_EQ(f->WriteAt(0, "x", 1), IoStatus::kError);  // read only
  }
  {
    auto f = P()->OpenFile("T:\\old", FileMode::kCreate);
    ASSERT_NE(f, nullptr);
    uint64_t size = 99;
    ASSERT_TRUE(f->Size(&size));
    EXPECT_EQ(size, 0u);  // truncated
  }
  // Mode 0644: the owner may read and write, the others only read. Truncating the file has not
  // changed that.
  EXPECT_EQ(fs::status(dir_ + "/old").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(PlatformFilesTest, OffsetsBeyondFourGibOnASparseFile) {
  auto f = P()->OpenFile("T:\\big", FileMode::kCreate);
  ASSERT_NE(f, nullptr);
  // Offset 5368709243. Cut to 32 bits it would become 1073741947, still inside the file, so a
  // wrong offset would show up in the content and not as an error.
  const uint64_t far = (5ull << 30) + 123;
  // Extending the file writes no data, so the 6 GiB take up almost no disk space where sparse
  // files are supported.
  ASSERT_EQ(f->SetLength(6ull << 30), IoStatus::kOk);
  uint64_t size = 0;
  ASSERT_TRUE(f->Size(&size));
  EXPECT_EQ(size, 6ull << 30);
  ASSERT_EQ(f->WriteAt(far, "brelk", 5), IoStatus::kOk);
  char buf[8] = {};
  // Starts one byte early and ends one byte late. The zeros on both sides show that the text lies
  // exactly at its offset and that the unwritten ranges read as zero.
  ASSERT_EQ(f->ReadAt(far - 1, buf, 7), 7);
  EXPECT_EQ(std::string(buf, 7), std::string("\0brelk\0", 7));
  // Shortens the file to two bytes past the offset, so a read of eight gets only "br".
  ASSERT_EQ(f->SetLength(far + 2), IoStatus::kOk);
  ASSERT_EQ(f->ReadAt(far, buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "br");
}

TEST_F(PlatformFilesTest, WriteToAFullFileSystemIsDiskFull) {
  ASSERT_TRUE(P()->CreateDirectory("T:\\small"));
  if (geteuid() != 0 || mount("tmpfs", (dir_ + "/small").c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  {
    auto f = P()->OpenFile("T:\\small\\f", FileMode::kCreate);
    ASSERT_NE(f, nullptr);
    // 256 KiB into a file system of 64 KiB: part of the block may fit, but the call as a whole
    // must report a full disk.
    std::vector<char> block(256 * 1024, 'x');
    EXPECT_EQ(f->WriteAt(0, block.data(), block.size()), IoStatus::kDiskFull);
  }
  // The file was closed at the end of the block above. The unmount comes before TearDown, which
  // could not delete a folder that is still a mount point.
  umount2((dir_ + "/small").c_str(), MNT_DETACH);
}

// Each failing call leaves what it was doing and errno for its thread; a
// call that succeeds leaves the record alone; ClearLastError empties it.
TEST_F(PlatformFilesTest, AFailedCallRecordsWhatItDidAndErrno) {
  Touch("file");
  ASSERT_TRUE(P()->CreateDirectory("T:\\dir"));
  struct Case {
    const char *what;
    std::function<bool()> fails;
    // Operations name the real path behind the drive letter. Only when no drive maps the path does
    // the drive form appear, as there is nothing to translate it to.
    std::string operation;
    int error_number;
  } cases[] = {
      {"open a missing file",
       [&] { return P()->OpenFile("T:\\missing", FileMode::kRead) == nullptr; },
       "open " + dir_ + "/missing for reading", ENOENT},
      {"open a directory as a file",
       [&] { return P()->OpenFile("T:\\dir", FileMode::kRead) == nullptr; },
       "open " + dir_ + "/dir for reading", EISDIR},
      {"make a directory that exists", [&] { return !P()->CreateDirectory("T:\\dir"); },
       "make directory " + dir_ + "/dir", EEXIST},
      {"list a file", [&] {
         std::vector<DirEntry> entries;
         return !P()->ListDirectory("T:\\file", &entries);
       },
       "list " + dir_ + "/file", ENOTDIR},
      {"open on an unmapped drive",
       [&] { return P()->OpenFile("Q:\\x", FileMode::kCreate) == nullptr; },
       "open Q:\\x: no drive maps it", ENOENT},
  };
  for (const Case &c : cases) {
    // Without this, the record of the previous case would still be there and could hide a call
    // that fails without recording anything.
    P()->ClearLastError();
    EXPECT_TRUE(P()->LastError().empty()) << c.what;
    ASSERT_TRUE(c.fails()) << c.what;
    // Copied at once, so that the checks below do not depend on later calls on this thread.
    const PlatformError error = P()->LastError();
    EXPECT_EQ(error.operation, c.operation) << c.what;
    EXPECT_EQ(error.error_number, c.error_number) << c.what;
    EXPECT_EQ(error.Text(), c.operation + ": " + std::strerror(c.error_number) + " (errno " +
                                std::to_string(c.error_number) + ")")
        << c.what;
    // A call that succeeds on the same thread keeps the record.
    EXPECT_NE(P()->OpenFile("T:\\file", FileMode::kRead), nullptr);
    EXPECT_EQ(P()->LastError().operation, c.operation) << c.what;
  }
  // Each thread has its own record.
  PlatformError other;
  // The main thread still holds the record of the last case, so an empty one here shows that it is
  // not shared. The join makes the result ready to read.
  std::thread([&] { other = P()->LastError(); }).join();
  EXPECT_TRUE(other.empty());
}

}  // namespace
}  // namespace brelk
