// The sender's selection list and client-table logic, without sockets.
#include <arpa/inet.h>
#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brelk.h"
#include "platform/forwarding_platform.h"
#include "server/multicast_server.h"
#include "server/selection.h"
#include "support/fake_platform.h"
#include "support/mapped_tree.h"
#include "support/native_platform.h"

namespace {

namespace fs = std::filesystem;
using brelk::test::FakePlatform;

std::string Text(const uint8_t *field) { return reinterpret_cast<const char *>(field); }

// A temporary tree mapped as drive T:.
class SelectionTest : public brelk::test::MappedTreeTest {
 protected:
  SelectionTest() : MappedTreeTest('T') {}
  void File(const std::string &rel, size_t size) {
    MappedTreeTest::File(rel, std::string(size, 'x'));
  }
  void Dir(const std::string &rel) { fs::create_directories(fs::path(root_) / rel); }
  int32_t Select(const std::vector<std::string> &names) {
    CStringArray a;
    for (const std::string &n : names) a.Add(n.c_str());
    return sel_.Select(&a);
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const FileRecord *r : sel_.FileList()) {
      out.push_back(Text(r->RelativeName));
      EXPECT_EQ(r->RelativeNameLength, static_cast<int32_t>(out.back().size() + 1));
    }
    return out;
  }
  std::vector<std::string> EmptyDirs() {
    std::vector<std::string> out;
    for (const NameRecord *r : sel_.EmptyDirList()) out.push_back(Text(r->Name));
    return out;
  }
  // What the last selection left out, as "reason name", sorted.
  std::vector<std::string> LeftOut() {
    std::vector<std::string> out;
    for (const auto &l : sel_.LeftOutList()) out.push_back(std::to_string(l.reason) + " " + l.name);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(sel_.LeftOutCount(), out.size());
    return out;
  }

  FakePlatform fake_;
  brelk::Selection sel_{fake_};
};

TEST_F(SelectionTest, NameChecksReturnTheirCodes) {
  struct Case {
    std::vector<std::string> names;
    int32_t code;
    size_t kept;  // records left in the select list
  } cases[] = {
      {{}, 1, 0},
      {{"T:\\" + std::string(257, 'a')}, 1, 1},  // 260 characters
      {{"T:\\" + std::string(258, 'a')}, 2, 0},
      {{"T:"}, 3, 0},
      {{"T:\\"}, 1, 1},
      {{"1:\\x"}, 1, 1},
      {{"T:/dir"}, 1, 1},
      {{"Tx\\a"}, 4, 0},
      {{"T:\\a\\x.txt", "T:\\a\\bad?name.txt"}, 5, 1},
      {{"T:\\a\\x.txt", "T:\\a|b"}, 5, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.names.empty() ? "(empty)" : c.names.back());
    EXPECT_EQ(Select(c.names), c.code);
    EXPECT_EQ(sel_.SelectList().size(), c.kept);
    if (c.code != 1) {
      EXPECT_TRUE(sel_.FileList().empty());
    }
  }
}

TEST_F(SelectionTest, DirectoryExpandsDepthFirstWithEmptyDirectories) {
  File("data/sel/empty.bin", 0);
  File("data/sel/a1096", 1096);
  File("data/sel/b1097", 1097);
  File("data/sel/sub/deep/c.txt", 5);
  File("data/sel/sub/d.txt", 1);
  Dir("data/sel/emptydir");
  File("data/top.txt", 2200);
  sel_.SetSubDirTrans(1);
  EXPECT_EQ(Select({"T:\\data\\top.txt", "T:\\data\\sel"}), 1);
  EXPECT_EQ(Files(), (std::vector<std::string>{"\\top.txt", "\\sel\\a1096", "\\sel\\b1097",
                                               "\\sel\\empty.bin", "\\sel\\sub\\d.txt",
                                               "\\sel\\sub\\deep\\c.txt"}));
  EXPECT_EQ(Text(sel_.FileList()[1]->FullPath), "T:\\data\\sel\\a1096");
  // Files are numbered from 1 as on the wire; no number outside the list.
  EXPECT_EQ(sel_.File(1), sel_.FileList()[0]);
  EXPECT_EQ(sel_.File(6), sel_.FileList()[5]);
  EXPECT_EQ(sel_.File(0), nullptr);
  EXPECT_EQ(sel_.File(7), nullptr);
  EXPECT_EQ(EmptyDirs(), (std::vector<std::string>{"\\sel\\emptydir", "\\sel\\sub\\deep"}));
  // 3 + 2 + 2 + 1 + 1 + 1
  EXPECT_EQ(sel_.CountTotalBlocks(), 10u);

  sel_.SetSubDirTrans(0);
  EXPECT_EQ(Select({"T:\\data\\sel"}), 1);
  EXPECT_EQ(Files(), (std::vector<std::string>{"\\sel\\a1096", "\\sel\\b1097", "\\sel\\empty.bin"}));
  EXPECT_TRUE(EmptyDirs().empty());
}

TEST_F(SelectionTest, DirectoryWithOnlyFilesIsAlsoRecordedAsEmpty) {
  File("p/flat/x", 3);
  EXPECT_EQ(Select({"T:\\p\\flat"}), 1);
  EXPECT_EQ(Files(), std::vector<std::string>{"\\flat\\x"});
  EXPECT_EQ(EmptyDirs(), std::vector<std::string>{"\\flat"});
}

#if !defined(_WIN32)  // Windows file systems hold none of these names
TEST_F(SelectionTest, IllegalCharacterLeavesOutFilesAtEveryDepth) {
  sel_.SetSubDirTrans(1);
  // A backslash in a file's own name would read as a separator.
  for (char c : std::string(brelk::Selection::ILLEGAL_NAME_CHARS) + "\\") {
    if (c == '/') continue;  // cannot be part of a name here
    SCOPED_TRACE(std::string(1, c));
    fs::remove_all(fs::path(root_) / "p");
    File(std::string("p/sel/a") + c + "1", 1);      // depth 1
    File(std::string("p/sel/sub/a") + c + "2", 1);  // depth 2
    File(std::string("p/sel/sub/deep/a") + c + "3", 1);
    File(std::string("p/sel/d") + c + "ir/inside", 1);  // a directory's name
    File("p/sel/ok", 1);
    File("p/sel/sub/ok", 1);
    EXPECT_EQ(Select({"T:\\p\\sel"}), 7);
    EXPECT_EQ(sel_.HasInvalidChar(), 1);
    EXPECT_EQ(Files(), (std::vector<std::string>{"\\sel\\ok", "\\sel\\sub\\ok"}));
    EXPECT_EQ(EmptyDirs(), std::vector<std::string>{"\\sel\\sub\\deep"});
    const std::string out = std::to_string(BRELK_LEFT_OUT_NAME) + " T:\\p\\sel\\";
    std::vector<std::string> want = {out + "a" + c + "1", out + "d" + c + "ir", out + "sub\\a" + c + "2",
                                     out + "sub\\deep\\a" + c + "3"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(LeftOut(), want);
  }
  File("p/clean/a", 1);
  EXPECT_EQ(Select({"T:\\p\\clean"}), 1);
  EXPECT_EQ(sel_.HasInvalidChar(), 0);
}

#else
// A name the 8-bit code page cannot spell comes out with "?" in it and is
// left out like a name with an illegal character, at any depth.
TEST_F(SelectionTest, NameOutsideTheCodePageIsLeftOut) {
  sel_.SetSubDirTrans(1);
  const std::wstring foreign = L"\u0d9a\u0d9b";  // Sinhala: in no 8-bit code page
  File("p/sel/ok", 1);
  File("p/sel/sub/ok", 1);
  fs::create_directories(fs::path(root_) / "p/sel/sub" / (foreign + L"dir"));
  std::ofstream(fs::path(root_) / "p/sel" / (foreign + L".txt")) << "x";
  std::ofstream(fs::path(root_) / "p/sel/sub" / (foreign + L"dir") / "inside") << "x";
  EXPECT_EQ(Select({"T:\\p\\sel"}), 7);
  EXPECT_EQ(sel_.HasInvalidChar(), 1);
  EXPECT_EQ(Files(), (std::vector<std::string>{"\\sel\\ok", "\\sel\\sub\\ok"}));
}
#endif

#if !defined(_WIN32)  // POSIX links, FIFOs and sockets
// Regular files travel, links to regular files travel as the file they name
// (inside the tree or not); links to directories are never followed, so a
// loop back to an ancestor or a way out of the tree ends there; FIFOs,
// sockets and links to nothing are left out when the selection is made.
TEST_F(SelectionTest, LinksAndSpecialFilesFollowTheSelectionRule) {
  File("outside/o.txt", 1100);
  File("outside/odir/x", 1);
  File("sel/a.txt", 3);
  File("sel/sub/b.txt", 1);
  const fs::path sel = fs::path(root_) / "sel";
  fs::create_symlink(sel / "a.txt", sel / "in_link");
  fs::create_symlink(fs::path(root_) / "outside/o.txt", sel / "out_link");
  fs::create_symlink(sel, sel / "sub" / "loop");
  fs::create_symlink(fs::path(root_) / "outside/odir", sel / "dir_out");
  fs::create_symlink(sel / "nowhere", sel / "dangling");
  ASSERT_EQ(mkfifo((sel / "fifo").c_str(), 0644), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (sel / "sock").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

  auto texts = [this](const std::string &part) {
    int n = 0;
    for (const std::string &t : fake_.DebugTexts()) n += t.find(part) != std::string::npos;
    return n;
  };
  sel_.SetSubDirTrans(1);
  EXPECT_EQ(Select({"T:\\sel"}), 1);
  EXPECT_EQ(Files(), (std::vector<std::string>{"\\sel\\a.txt", "\\sel\\in_link", "\\sel\\out_link",
                                               "\\sel\\sub\\b.txt"}));
  // The link is sent under its own name with the blocks of what it names;
  // the directory whose only subdirectory is a link is created as a leaf.
  EXPECT_EQ(sel_.FileList()[2]->Blocks, 2u);
  EXPECT_EQ(EmptyDirs(), std::vector<std::string>{"\\sel\\sub"});
  EXPECT_EQ(texts("Link to a directory not followed"), 2);  // loop, dir_out
  EXPECT_EQ(texts("Not a regular file or directory"), 3);   // fifo, sock, dangling
  const std::string folder_link = std::to_string(BRELK_LEFT_OUT_LINK_TO_FOLDER) + " T:\\sel\\";
  const std::string not_file = std::to_string(BRELK_LEFT_OUT_NOT_A_FILE) + " T:\\sel\\";
  EXPECT_EQ(LeftOut(), (std::vector<std::string>{folder_link + "dir_out", folder_link + "sub\\loop",
                                                 not_file + "dangling", not_file + "fifo", not_file + "sock"}));
  // Without subfolders a link to one is no more left out than a folder.
  sel_.SetSubDirTrans(0);
  EXPECT_EQ(Select({"T:\\sel"}), 1);
  EXPECT_EQ(LeftOut(), (std::vector<std::string>{not_file + "dangling", not_file + "fifo", not_file + "sock"}));

  // A selected name that is itself a link or a special file: the same rule.
  struct Case {
    const char *name;
    std::vector<std::string> files;
  } cases[] = {
      {"T:\\sel\\in_link", {"\\in_link"}},
      {"T:\\sel\\out_link", {"\\out_link"}},
      {"T:\\sel\\sub\\loop", {}},
      {"T:\\sel\\dir_out", {}},
      {"T:\\sel\\fifo", {}},
      {"T:\\sel\\sock", {}},
      {"T:\\sel\\dangling", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Select({c.name}), 1);
    EXPECT_EQ(Files(), c.files);
    EXPECT_TRUE(EmptyDirs().empty());
    EXPECT_EQ(sel_.LeftOutCount(), c.files.empty() ? 1u : 0u);
  }
  close(sock);
}

#endif

TEST_F(SelectionTest, TotalIsThatOfTheVersionsSelected) {
  File("v/x", 1096);  // two blocks
  File("v/y", 10);
  EXPECT_EQ(Select({"T:\\v"}), 1);
  File("v/x", 5000);  // five blocks now
  EXPECT_EQ(sel_.CountTotalBlocks(), 3u);
}

TEST_F(SelectionTest, MissingNameIsLeftOut) {
  EXPECT_EQ(Select({"T:\\nothing\\here"}), 1);
  EXPECT_TRUE(sel_.FileList().empty());
  EXPECT_TRUE(EmptyDirs().empty());
  EXPECT_EQ(LeftOut(), std::vector<std::string>{std::to_string(BRELK_LEFT_OUT_MISSING) + " T:\\nothing\\here"});
}

// Reports a size too large for the wire's block numbering for one path.
class HugeFilePlatform : public brelk::ForwardingPlatform {
 public:
  HugeFilePlatform() : ForwardingPlatform(brelk::test::NativePlatform()) {}
  std::unique_ptr<brelk::File> OpenFile(const std::string &path, brelk::FileMode mode) override {
    auto f = ForwardingPlatform::OpenFile(path, mode);
    if (!f || path.find("huge") == std::string::npos) return f;
    struct Huge : brelk::File {
      bool Size(uint64_t *s) override {
        *s = uint64_t{brelk::BLOCK_SIZE} * 0xFFFFFFFFull;
        return true;
      }
      int64_t ReadAt(uint64_t, void *, size_t) override { return 0; }
      brelk::IoStatus WriteAt(uint64_t, const void *, size_t) override { return brelk::IoStatus::kError; }
      brelk::IoStatus SetLength(uint64_t) override { return brelk::IoStatus::kError; }
    };
    return std::make_unique<Huge>();
  }
};

TEST_F(SelectionTest, FileBeyondTheBlockNumberingIsRefused) {
  File("h/huge", 1);
  File("h/small", 1);
  HugeFilePlatform huge;
  brelk::Selection sel(huge);
  CStringArray names;
  names.Add("T:\\h");
  EXPECT_EQ(sel.Select(&names), 7);
  EXPECT_EQ(sel.HasInvalidChar(), 0);
  ASSERT_EQ(sel.FileCount(), 1u);
  EXPECT_EQ(Text(sel.File(1)->RelativeName), "\\h\\small");
  EXPECT_EQ(sel.File(1)->RelativeNameLength, 9);
  ASSERT_EQ(sel.LeftOutList().size(), 1u);
  EXPECT_EQ(sel.LeftOutList()[0].name, "T:\\h\\huge");
  EXPECT_EQ(sel.LeftOutList()[0].reason, BRELK_LEFT_OUT_TOO_LARGE);
}

TEST(TargetPath, TooLongForTheFieldIsRefusedAndKeepsThePrevious) {
  FakePlatform fake;
  CMultiCastServer s(fake);
  EXPECT_EQ(s.SetTargetPath(-1, std::string(519, 'a').c_str()), 1);
  EXPECT_EQ(s.SetTargetPath(-1, std::string(520, 'b').c_str()), 0);
  EXPECT_EQ(s.SetTargetPath(0, "C:\\x"), 1);
  EXPECT_EQ(fake.DebugTexts(),
            std::vector<std::string>{"\nBrelk-----Target path longer than 519 characters, refused!\n"});
}

}  // namespace
