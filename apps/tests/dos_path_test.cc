#include "dos_path.h"

#include <gtest/gtest.h>

namespace brelk_app {
namespace {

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

TEST(NativeToDos, LongestMappedDirectoryWinsAtComponentBoundary) {
  std::vector<DriveMapping> drives = DefaultDrives();
  std::string err;
  ASSERT_TRUE(AddDriveSpec("d=/srv/data", "/", &drives, &err));
  struct Case {
    const char *native, *want;
  } cases[] = {
      {"/srv/data/a/b.txt", "D:\\a\\b.txt"},
      {"/srv/data", "D:\\"},
      {"/srv/database/x", "Z:\\srv\\database\\x"},  // a longer name, not below /srv/data
      {"/home/anna/r.pdf", "Z:\\home\\anna\\r.pdf"},
      {"/", "Z:\\"},
  };
  for (const Case &c : cases) {
    std::string dos;
    ASSERT_TRUE(NativeToDos(drives, c.native, &dos, &err)) << c.native;
    EXPECT_EQ(dos, c.want);
  }
}

TEST(NativeToDos, RefusesUncoveredPathsAndBackslashes) {
  std::vector<DriveMapping> drives;
  std::string dos, err;
  ASSERT_TRUE(AddDriveSpec("Z=/srv", "/", &drives, &err));
  EXPECT_FALSE(NativeToDos(drives, "/home/x", &dos, &err));
  EXPECT_NE(err.find("not under any mapped drive"), std::string::npos);
  // "a\b" is one Linux name but two DOS names: it would send another file.
  EXPECT_FALSE(NativeToDos(DefaultDrives(), "/tmp/a\\b", &dos, &err));
  EXPECT_NE(err.find("backslash"), std::string::npos);
}

TEST(AddDriveSpec, ReplacesALetterAndRefusesMalformedSpecs) {
  std::vector<DriveMapping> drives = DefaultDrives();
  std::string err;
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
  for (const Case &c : cases) {
    std::string dos, err;
    ASSERT_TRUE(TargetToDos(c.target, &dos, &err)) << c.target;
    EXPECT_EQ(dos, c.want);
  }
  std::string dos, err;
  EXPECT_FALSE(TargetToDos("incoming", &dos, &err));
  EXPECT_FALSE(TargetToDos("", &dos, &err));
}

TEST(SelectionProblem, FollowsTheLibrarysSelectionRules) {
  EXPECT_EQ(SelectionProblem("Z:\\a"), "");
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
    EXPECT_NE(SelectionProblem(c.dos).find(c.mentions), std::string::npos) << c.dos;
  }
}

}  // namespace
}  // namespace brelk_app
