/*
 * Checks the drive letter table in both directions: DOS path to native path, and native path back
 * to DOS. Tests set up mappings with BrelkMapDrive, then read them through DosToNative,
 * NativeToDos or the default platform's file calls. The table outlives a single test, so the
 * fixture puts it back afterwards.
 */
#include "platform/drive_map.h"

#include <gtest/gtest.h>

#include "brelk.h"
#include "platform/platform.h"

namespace brelk {
namespace {

// Restores the default map (only Z: = "/") after each test.
class DriveMapTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (char c = 'A'; c <= 'Y'; ++c) BrelkMapDrive(c, nullptr);
    BrelkMapDrive('Z', "/");
  }
};

TEST_F(DriveMapTest, DosToNativeCases) {
  // Lower case and a trailing slash on purpose: the D: rows below must still resolve, with no
  // doubled slash in the result.
  ASSERT_EQ(BrelkMapDrive('d', "/srv/data/"), 1);
  struct Case {
    const char *dos;
    bool ok;
    const char *native;
  } cases[] = {
      {"Z:\\a\\b", true, "/a/b"},
      {"z:\\a\\b.txt", true, "/a/b.txt"},
      {"Z:", true, "/"},
      {"Z:\\", true, "/"},
      {"D:\\x\\\\y\\", true, "/srv/data/x/y"},
      {"d:", true, "/srv/data"},
      {"D:\\a\\.\\b\\..\\c", true, "/srv/data/a/c"},
      {"D:\\..\\..\\etc\\passwd", true, "/srv/data/etc/passwd"},  // stays on the drive
      {"D:\\a\\..\\..", true, "/srv/data"},
      {"C:\\a", false, ""},   // unmapped
      {"\\a\\b", false, ""},  // no drive
      {"1:\\a", false, ""},
      {"Z", false, ""},
      {"", false, ""},
  };
  for (const Case &c : cases) {
    std::string native;
    EXPECT_EQ(DosToNative(c.dos, &native), c.ok) << c.dos;
    // The native column of a refused path is only a filler and is not compared.
    if (c.ok) {
      EXPECT_EQ(native, c.native) << c.dos;
    }
  }
}

TEST_F(DriveMapTest, MappingTakesEitherCaseAndUnmaps) {
  EXPECT_EQ(BrelkMapDrive('Q', "/tmp"), 1);
  std::string native;
  EXPECT_TRUE(DosToNative("q:\\f", &native));
  EXPECT_EQ(native, "/tmp/f");
  EXPECT_EQ(BrelkMapDrive('q', nullptr), 1);
  // Unmapping by 'q' also removes what 'Q' mapped, as both cases share one entry.
  EXPECT_FALSE(DosToNative("Q:\\f", &native));
  EXPECT_EQ(BrelkMapDrive('3', "/tmp"), 0);
  EXPECT_EQ(BrelkMapDrive(':', nullptr), 0);
}

TEST_F(DriveMapTest, UnmappedDriveBehavesAsMissing) {
  // Z: covers the root, so without it "/etc" lies below no mapped folder and has no DOS form.
  BrelkMapDrive('Z', nullptr);
  EXPECT_EQ(DefaultPlatform().QueryPath("Z:\\"), PathKind::kMissing);
  EXPECT_EQ(DefaultPlatform().OpenFile("Z:\\etc\\hostname", FileMode::kRead), nullptr);
  EXPECT_EQ(DefaultPlatform().GetDriveType("Z:\\"), DriveType::kNoRootDir);
  std::string dos;
  EXPECT_FALSE(NativeToDos("/etc", &dos));
}

TEST_F(DriveMapTest, NativeToDosPicksTheLongestMappedPrefix) {
  // With Z: still at "/", "/srv/data/deep/x/y" lies below all three drives, and E: wins as the
  // longest.
  BrelkMapDrive('D', "/srv/data");
  BrelkMapDrive('E', "/srv/data/deep");
  struct Case {
    const char *native;
    const char *dos;
  } cases[] = {
      {"/srv/data/deep/x/y", "E:\\x\\y"},
      {"/srv/data/deeper", "D:\\deeper"},  // a prefix only on whole components
      {"/srv/data", "D:\\"},
      {"/srv/other", "Z:\\srv\\other"},
      {"/", "Z:\\"},
  };
  for (const Case &c : cases) {
    std::string dos;
    ASSERT_TRUE(NativeToDos(c.native, &dos)) << c.native;
    EXPECT_EQ(dos, c.dos) << c.native;
  }
  std::string dos;
  // Even Z: at the root does not take in a path without a leading slash.
  EXPECT_FALSE(NativeToDos("relative/path", &dos));
}

}  // namespace
}  // namespace brelk
