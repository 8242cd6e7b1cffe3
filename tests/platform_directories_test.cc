// Directories held open (Directory in platform.h) on the POSIX platform,
// with openat2 and with the O_NOFOLLOW walk: nothing is opened or made
// through a link that leaves the directory, temporary files are exclusive
// and unguessable, a rename replaces a link and never its target, and a
// special-folder root that is a link is refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/posix_directories.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

class Directories : public ::testing::TestWithParam<BeneathLookup> {
 public:
  void SetUp() override {
    SetBeneathLookup(GetParam());
    char tmpl[] = "/tmp/brelk-dirs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    root = base + "/root";
    outside = base + "/outside";
    fs::create_directories(root + "/in");
    fs::create_directories(outside);
    std::ofstream(outside + "/secret.txt") << "secret";
    BrelkMapDrive('Q', root.c_str());
    ASSERT_EQ(OpenPosixRootDirectory("Q:\\", RootKind::kDrive, &dir), FsStatus::kOk);
  }
  void TearDown() override {
    dir.reset();
    BrelkMapDrive('Q', nullptr);
    SetBeneathLookup(BeneathLookup::kAuto);
    fs::remove_all(base);
  }
  bool Walk() const { return GetParam() == BeneathLookup::kComponentWalk || !HaveOpenat2(); }
  std::string Secret() {
    std::ifstream in(outside + "/secret.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string base, root, outside;
  std::unique_ptr<Directory> dir;
};

TEST_P(Directories, NothingIsReachedThroughALinkThatLeaves) {
  fs::create_symlink(outside, root + "/abs");
  fs::create_symlink("../outside", root + "/rel");
  fs::create_symlink("in", root + "/inner");
  fs::create_symlink(outside + "/secret.txt", root + "/file");
  mkfifo((root + "/fifo").c_str(), 0600);
  struct Case {
    const char *what;
    std::function<FsStatus(Directory *)> call;
    FsStatus expected;
  } cases[] = {
      {"made below", [](Directory *d) { std::unique_ptr<Directory> o; return d->OpenDirectory("in\\a\\b", true, &o); },
       FsStatus::kOk},
      {"dot dot", [](Directory *d) { std::unique_ptr<Directory> o; return d->OpenDirectory("in\\..\\..\\x", true, &o); },
       FsStatus::kEscapes},
      {"absolute link out", [](Directory *d) { std::unique_ptr<Directory> o; return d->OpenDirectory("abs\\x", true, &o); },
       FsStatus::kEscapes},
      {"relative link out", [](Directory *d) { std::unique_ptr<Directory> o; return d->OpenDirectory("rel\\x", true, &o); },
       FsStatus::kEscapes},
      // openat2 follows a link that stays beneath; the walk follows none.
      {"link that stays inside", [](Directory *d) { std::unique_ptr<Directory> o; return d->OpenDirectory("inner", false, &o); },
       Walk() ? FsStatus::kEscapes : FsStatus::kOk},
      {"file through a link", [](Directory *d) { std::unique_ptr<File> f; return d->OpenFile("file", &f); },
       FsStatus::kEscapes},
      {"a FIFO is no file", [](Directory *d) { std::unique_ptr<File> f; return d->OpenFile("fifo", &f); },
       FsStatus::kError},
  };
  for (const Case &k : cases) EXPECT_EQ(k.call(dir.get()), k.expected) << k.what;
  EXPECT_TRUE(fs::is_directory(root + "/in/a/b"));
  EXPECT_FALSE(fs::exists(base + "/x"));
  EXPECT_FALSE(fs::exists(outside + "/x"));
  EXPECT_EQ(Secret(), "secret");
}

TEST_P(Directories, TemporaryFilesAreExclusiveAndRenamesReplaceLinksNotTargets) {
  fs::create_symlink(outside + "/secret.txt", root + "/final");
  uint64_t ta = 0, tb = 0;
  std::unique_ptr<File> fa, fb;
  ASSERT_EQ(dir->CreateTempFile("final", &ta, &fa), FsStatus::kOk);
  ASSERT_EQ(dir->CreateTempFile("final", &tb, &fb), FsStatus::kOk);
  const std::string a = TempFileName("final", ta), b = TempFileName("final", tb);
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::is_regular_file(root + "/" + a)) << a;
  EXPECT_EQ(a.rfind(".final.", 0), 0u) << a;
  EXPECT_EQ(a.substr(a.size() - 6), ".brelk") << a;
  ASSERT_EQ(fa->WriteAt(0, "new", 3), IoStatus::kOk);
  EXPECT_EQ(fa->Sync(), IoStatus::kOk);
  EXPECT_EQ(dir->Rename(a, "final"), FsStatus::kOk);
  EXPECT_FALSE(fs::is_symlink(root + "/final"));
  EXPECT_EQ(fs::file_size(root + "/final"), 3u);
  EXPECT_EQ(Secret(), "secret");
  EXPECT_NE(dir->Rename(b, "in"), FsStatus::kOk);  // a folder is not replaced
  EXPECT_EQ(dir->Remove(b), FsStatus::kOk);
  EXPECT_EQ(dir->Sync(), FsStatus::kOk);
  EXPECT_EQ(dir->SyncFileSystem(), FsStatus::kOk);
}

TEST_P(Directories, ASpecialFolderRootMustNotBeALink) {
  fs::create_symlink(outside, root + "/desk");
  std::unique_ptr<Directory> d;
  EXPECT_EQ(OpenPosixRootDirectory("Q:\\desk", RootKind::kFolder, &d), FsStatus::kEscapes);
  // A missing one is made in its parent.
  EXPECT_EQ(OpenPosixRootDirectory("Q:\\in\\Desktop", RootKind::kFolder, &d), FsStatus::kOk);
  EXPECT_TRUE(fs::is_directory(root + "/in/Desktop"));
  // An unmapped drive has no root.
  EXPECT_EQ(OpenPosixRootDirectory("R:\\x", RootKind::kDrive, &d), FsStatus::kMissing);
}

INSTANTIATE_TEST_SUITE_P(Lookups, Directories,
                         ::testing::Values(BeneathLookup::kAuto, BeneathLookup::kComponentWalk),
                         [](const ::testing::TestParamInfo<BeneathLookup> &info) {
                           return info.param == BeneathLookup::kAuto
                                      ? std::string(HaveOpenat2() ? "openat2" : "auto_without_openat2")
                                      : std::string("component_walk");
                         });

}  // namespace
}  // namespace brelk
