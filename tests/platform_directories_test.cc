// Directories held open (Directory in platform.h) on the POSIX platform,
// with openat2 and with the O_NOFOLLOW walk: nothing is opened or made
// through a link that leaves the directory, temporary files are exclusive
// and unguessable, a rename replaces a link and never its target, and a
// special-folder root that is a link is refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "client/stale_temp_files.h"
#include "platform/posix_directories.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

// Each test runs once per lookup method. Root is the folder mapped to Q: and held open in dir;
// outside is its sibling, which no operation on dir may reach.
class Directories : public ::testing::TestWithParam<BeneathLookup> {
 public:
  void SetUp() override {
    // The method is chosen before the directory is opened, so that the root and everything below
    // it are looked up the same way.
    SetBeneathLookup(GetParam());
    char tmpl[] = "/tmp/brelk-dirs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    root = base + "/root";
    outside = base + "/outside";
    fs::create_directories(root + "/in");
    fs::create_directories(outside);
    // The content serves as a tripwire: a write or truncation that goes through a link changes it,
    // and Secret() shows that.
    std::ofstream(outside + "/secret.txt") << "secret";
    BrelkMapDrive('Q', root.c_str());
    ASSERT_EQ(OpenPosixRootDirectory("Q:\\", RootKind::kDrive, &dir), FsStatus::kOk);
  }
  void TearDown() override {
    // Lets go of the held directory before its drive is unmapped and the folder is deleted.
    dir.reset();
    BrelkMapDrive('Q', nullptr);
    SetBeneathLookup(BeneathLookup::kAuto);
    fs::remove_all(base);
  }
  // True when lookups go component by component, by request or because the kernel lacks openat2
  // and kAuto falls back. Expectations that differ between the two methods depend on it.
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
  // Opening a FIFO for reading normally blocks until a writer comes, so this case also checks that
  // the call returns.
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
  // Had "in\..\..\x" been followed, it would have climbed from in to root to base and made x
  // there. The links abs and rel would have put theirs into outside.
  EXPECT_FALSE(fs::exists(base + "/x"));
  EXPECT_FALSE(fs::exists(outside + "/x"));
  EXPECT_EQ(Secret(), "secret");
}

TEST_P(Directories, TemporaryFilesAreExclusiveAndRenamesReplaceLinksNotTargets) {
  fs::create_symlink(outside + "/secret.txt", root + "/final");
  uint64_t ta = 0, tb = 0;
  std::unique_ptr<File> fa, fb;
  // Both calls get the same hint while the first file is still open, so only the number drawn for
  // each keeps the names apart.
  ASSERT_EQ(dir->CreateTempFile("final", &ta, &fa), FsStatus::kOk);
  ASSERT_EQ(dir->CreateTempFile("final", &tb, &fb), FsStatus::kOk);
  const std::string a = TempFileName("final", ta), b = TempFileName("final", tb);
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::is_regular_file(root + "/" + a)) << a;
  // With a start position of 0, rfind matches only at the beginning, which makes this a prefix
  // test.
  EXPECT_EQ(a.rfind(".final.", 0), 0u) << a;
  EXPECT_EQ(a.substr(a.size() - 6), ".brelk") << a;
  ASSERT_EQ(fa->WriteAt(0, "new", 3), IoStatus::kOk);
  EXPECT_EQ(fa->Sync(), IoStatus::kOk);
  // The target name is a link to the secret file. The rename must replace the link itself: final
  // becomes a regular file of 3 bytes and the secret stays as it was.
  EXPECT_EQ(dir->Rename(a, "final"), FsStatus::kOk);
  EXPECT_FALSE(fs::is_symlink(root + "/final"));
  EXPECT_EQ(fs::file_size(root + "/final"), 3u);
  EXPECT_EQ(Secret(), "secret");
  EXPECT_NE(dir->Rename(b, "in"), FsStatus::kOk);  // a folder is not replaced
  // The refused rename left the temporary file under its old name, so it can still be removed.
  EXPECT_EQ(dir->Remove(b), FsStatus::kOk);
  EXPECT_EQ(dir->Sync(), FsStatus::kOk);
  EXPECT_EQ(dir->SyncFileSystem(), FsStatus::kOk);
}

// A process that exits at once, and its owner tag.
std::string TagOfAnEndedProcess() {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t child = fork();
  if (child == 0) {
    // Asked for after the fork, so it has to name the child even when the parent has already asked
    // for its own tag.
    const std::string &tag = ThisProcessTag();
    if (write(fds[1], tag.data(), tag.size()) < 0) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  char buf[64] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  // Reaping matters here: until then the ended child keeps its process id as a zombie, and its tag
  // might not count as gone.
  waitpid(child, nullptr, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A temporary name is a dot, the hint, 16 lower-case hex digits, the owner tag and ".brelk",
// joined by dots. The tag may be absent and then reads as empty. The other names each miss one
// part of that form and must be rejected, or a sweep could delete a user's file.
TEST(TemporaryNames, CarryTheirOwnerAndOnlyTheirFormIsTakenForOne) {
  const std::string mine = TempFileName("report.pdf", 0x0123456789abcdefull);
  EXPECT_EQ(mine, ".report.pdf.0123456789abcdef." + ThisProcessTag() + ".brelk");
  struct Case {
    std::string name;
    bool temp;
    std::string tag;
  } cases[] = {
      {mine, true, ThisProcessTag()},
      {".a.0123456789abcdef.1f-0000000000000001.brelk", true, "1f-0000000000000001"},
      {".a.0123456789abcdef.brelk", true, ""},  // an older release's
      {"a.0123456789abcdef.brelk", false, ""},  // not hidden
      {".a.0123456789abcdeg.brelk", false, ""},
      {".a.0123456789abcdef.1f-01.brelk", false, ""},
      {".a.0123456789abcde.1f-0000000000000001.brelk", false, ""},
      {".0123456789abcdef.brelk", false, ""},  // no hint
      {".notes.brelk", false, ""},
      {".a.0123456789abcdef.1f-0000000000000001.brelkx", false, ""},
  };
  for (const Case &c : cases) {
    // A value that no case expects, so a parser that leaves the tag alone on an untagged name is
    // noticed.
    std::string tag = "unset";
    EXPECT_EQ(ParseTempFileName(c.name, &tag), c.temp) << c.name;
    if (c.temp) {
      EXPECT_EQ(tag, c.tag) << c.name;
    }
  }
}

// A tag joins a process id with the moment the process started, so a later process that reuses the
// id is not taken for the owner. Malformed tags give kUnknown rather than kGone, which keeps them
// apart from owners known to have ended.
TEST(TemporaryNames, AnOwnerRunsOnlyWhileItsProcessDoes) {
  EXPECT_EQ(ProcessTagState(ThisProcessTag()), OwnerState::kAlive);
  const std::string ended = TagOfAnEndedProcess();
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ProcessTagState(ended), OwnerState::kGone) << ended;
  // Process 1 runs, but not since that moment: another process than the owner.
  EXPECT_EQ(ProcessTagState("1-0000000000000000"), OwnerState::kGone);
  EXPECT_EQ(ProcessTagState("7ffffffe-0123456789abcdef"), OwnerState::kGone);  // no such process
  // Only the exact form names a process: no sign, space, capital or pid 0.
  for (const char *odd : {"not a tag", " 1-0000000000000000", "+1-0000000000000000", "1F-0000000000000000",
                          "0-0000000000000000", "1-000000000000000", "123456789-0000000000000000"})
    EXPECT_EQ(ProcessTagState(odd), OwnerState::kUnknown) << odd;
}

// The same stale name is planted in the folder, in its subfolder and outside, so the result shows
// how far each sweep went.
TEST_P(Directories, ASweepRemovesOnlyTheTemporaryFilesOfEndedProcessesAndFollowsNoLink) {
  const std::string gone = TagOfAnEndedProcess();
  ASSERT_FALSE(gone.empty());
  const std::string stale = ".a.0123456789abcdef." + gone + ".brelk";
  const std::string old = ".b.0123456789abcdef.brelk";
  // Carries the tag of the running test process, so its owner is alive and both sweeps must spare
  // it.
  const std::string mine = TempFileName("c", 7);
  for (const std::string &path : {root + "/" + stale, root + "/" + old, root + "/" + mine, root + "/keep.brelk",
                                  root + "/.notes.brelk", root + "/in/" + stale, outside + "/" + stale})
    std::ofstream(path) << "x";
  fs::create_symlink(outside, root + "/link");
  SweepCount folder;
  SweepFolder(*dir, &folder);
  // The stale file and the one without a tag: a name that records no owner is treated as left
  // over.
  EXPECT_EQ(folder.removed, 2u);
  EXPECT_FALSE(fs::exists(root + "/" + stale));
  EXPECT_FALSE(fs::exists(root + "/" + old));
  EXPECT_TRUE(fs::exists(root + "/" + mine));
  EXPECT_TRUE(fs::exists(root + "/keep.brelk"));
  EXPECT_TRUE(fs::exists(root + "/.notes.brelk"));
  EXPECT_TRUE(fs::exists(root + "/in/" + stale)) << "a folder sweep stays in its folder";
  SweepCount tree;
  // Only the copy inside in is left to find, since the folder sweep has already taken the two
  // above it. The link to outside must not be entered.
  SweepTree(*dir, 100, &tree);
  EXPECT_EQ(tree.removed, 1u);
  EXPECT_FALSE(fs::exists(root + "/in/" + stale));
  EXPECT_TRUE(fs::exists(outside + "/" + stale)) << "the sweep followed a link";
  EXPECT_TRUE(fs::exists(root + "/" + mine));
}

// A link is refused even as the last component of the root, whichever lookup method is in use,
// because everything later opened beneath it would land in the link's target.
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
                           // The suffix tells which method really ran: without openat2 both
                           // instances use the walk, and the first is named accordingly. Test
                           // names allow only letters, digits and underscores.
                           return info.param == BeneathLookup::kAuto
                                      ? std::string(HaveOpenat2() ? "openat2" : "auto_without_openat2")
                                      : std::string("component_walk");
                         });

}  // namespace
}  // namespace brelk
