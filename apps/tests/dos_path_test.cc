/*
 * Checks the conversion between Linux paths and the DOS names used for files and targets. Most
 * helpers work on text and a drive list handed to them, while LibraryDosName asks the library,
 * whose drive table is shared by the whole process. A test that changes that table has to put it
 * back.
 */
#include "dos_path.h"

#include <gtest/gtest.h>

#include "brelk.h"

namespace brelk_app {
namespace {

// Folding works on the text alone, so none of these directories has to exist. ".." stops at the
// root: "../../.." from "/" is still "/".
TEST(MakeAbsolute, FoldsPathsLexically) {
  struct Case {
    const char *cwd, *path, *want;
  } cases[] = {
      {"/home/anna", "report.pdf", "/home/anna/report.pdf"},
      {"/home/anna", "./a//b/", "/home/anna/a/b"},
      {"/home/anna", "../bob/x", "/home/bob/x"},
      {"/home/anna", "/etc/../srv/./data", "/srv/data"},
      {"/", "../../..", "/"},
      {"/home/anna", ".", "/home/anna"},
      {"/x", "/", "/"},
  };
  for (const Case &c : cases) EXPECT_EQ(MakeAbsolute(c.cwd, c.path), c.want) << c.path;
}

TEST(NativeOfDos, FollowsTheMappingsAndKeepsWhatNoneCovers) {
  // An empty directory marks a letter that is listed but unmapped, which is why "D:\in" comes back
  // unchanged below.
  const std::vector<DriveMapping> drives = {{'Z', "/srv/rx"}, {'D', ""}};
  EXPECT_EQ(NativeOfDos(drives, "Z:\\in\\sub"), "/srv/rx/in/sub");
  EXPECT_EQ(NativeOfDos(drives, "z:\\"), "/srv/rx");
  EXPECT_EQ(NativeOfDos(drives, "D:\\in"), "D:\\in");  // unmapped
  EXPECT_EQ(NativeOfDos(drives, "C:\\x"), "C:\\x");
  EXPECT_EQ(NativeOfDos(drives, "in"), "in");
}

TEST(Covers, AMappedDirectoryCoversItselfAndWhatLiesBelowAtComponentBoundaries) {
  std::vector<DriveMapping> drives;
  std::string err;
  ASSERT_TRUE(AddDriveSpec("d=/srv/data", "/", &drives, &err));
  ASSERT_TRUE(AddDriveSpec("e=none", "/", &drives, &err));
  EXPECT_TRUE(Covers(drives, "/srv/data"));
  EXPECT_TRUE(Covers(drives, "/srv/data/a/b.txt"));
  EXPECT_FALSE(Covers(drives, "/srv/database/x"));  // a longer name, not below /srv/data
  EXPECT_FALSE(Covers(drives, "/srv"));
  EXPECT_TRUE(Covers(DefaultDrives(), "/home/anna")) << "Z: = / covers every path";
}

// The program names files through the library, with the drives it mapped.
TEST(LibraryDosName, UsesTheLibrarysMappingAndSaysWhyNot) {
  // Z: is unmapped as well, because with Z: on "/" every path would have a name and the /home/x
  // refusal could not be reached.
  ASSERT_EQ(BrelkMapDrive('D', "/srv/data"), 1);
  ASSERT_EQ(BrelkMapDrive('Z', nullptr), 1);
  std::string dos, err;
  ASSERT_TRUE(LibraryDosName("/srv/data/a/b.txt", &dos, &err)) << err;
  EXPECT_EQ(dos, "D:\\a\\b.txt");
  const std::string long_name = "/srv/data/" + std::string(600, 'x');
  ASSERT_TRUE(LibraryDosName(long_name, &dos, &err)) << "longer than the wire field: "
                                                        "SelectionProblem says so";
  // The 9 characters of "/srv/data" give way to the 2 of "D:", so 610 characters become 610 - 9 +
  // 2 = 603.
  EXPECT_EQ(dos.size(), long_name.size() - 9 + 2);
  EXPECT_FALSE(LibraryDosName("/home/x", &dos, &err));
  EXPECT_NE(err.find("not under any mapped drive"), std::string::npos);
  // "a\b" is one Linux name but two DOS names: it would send another file.
  EXPECT_FALSE(LibraryDosName("/srv/data/a\\b", &dos, &err));
  EXPECT_NE(err.find("backslash"), std::string::npos);
  // Restores the library's table to Z: on "/" with D: unmapped, so that later tests in this
  // process do not inherit the mapping.
  BrelkMapDrive('D', nullptr);
  BrelkMapDrive('Z', "/");
}

TEST(AddDriveSpec, ReplacesALetterAndRefusesMalformedSpecs) {
  std::vector<DriveMapping> drives = DefaultDrives();
  std::string err;
  // The lower-case letter finds the existing Z entry and replaces it, so the list keeps its single
  // element.
  ASSERT_TRUE(AddDriveSpec("z=rel/dir", "/work", &drives, &err));
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].letter, 'Z');
  EXPECT_EQ(drives[0].directory, "/work/rel/dir");
  for (const char *bad : {"", "Z", "Z=", "1=/x", "ZZ=/x", "Z:/x"}) {
    EXPECT_FALSE(AddDriveSpec(bad, "/", &drives, &err)) << bad;
  }
}

TEST(TargetToDos, KeepsDosFormsAndConvertsAbsolutePaths) {
  struct Case {
    const char *target, *want;
  } cases[] = {
      {"/srv/in", "Z:\\srv\\in"},
      {"/srv/in/../out/", "Z:\\srv\\out"},
      {"D:\\incoming", "D:\\incoming"},
      {"c:", "c:"},
  };
  // Absolute paths are folded before conversion: /srv/in/../out/ becomes /srv/out and then
  // Z:\srv\out. Names that already start with a drive pass through unchanged, even the lower-case
  // "c:".
  for (const Case &c : cases) {
    std::string dos, err;
    ASSERT_TRUE(TargetToDos(c.target, &dos, &err)) << c.target;
    EXPECT_EQ(dos, c.want);
  }
  std::string dos, err;
  EXPECT_FALSE(TargetToDos("incoming", &dos, &err));
  EXPECT_FALSE(TargetToDos("/a\\b", &dos, &err));
  EXPECT_FALSE(TargetToDos("", &dos, &err));
}

TEST(SelectionProblem, FollowsTheLibrarysSelectionRules) {
  EXPECT_EQ(SelectionProblem("Z:\\a"), "");
  // "Z:\" is 3 characters, so 3 + 257 = 260 still fits, while the first row below makes 3 + 258 =
  // 261.
  EXPECT_EQ(SelectionProblem("Z:\\" + std::string(257, 'x')), "");  // exactly 260
  struct Case {
    std::string dos;
    const char *mentions;
  } cases[] = {
      {"Z:\\" + std::string(258, 'x'), "261 characters"},
      {"Z:", "shorter"},
      {"Z\\\\ab", "drive"},
      {"Z:\\a:b", "':'"},
      {"Z:\\what?", "'?'"},
      {"Z:\\a|b", "'|'"},
  };
  for (const Case &c : cases) {
    // Looks for a fragment of the message, which leaves the rest of the wording free to change.
    EXPECT_NE(SelectionProblem(c.dos).find(c.mentions), std::string::npos) << c.dos;
  }
}

}  // namespace
}  // namespace brelk_app
