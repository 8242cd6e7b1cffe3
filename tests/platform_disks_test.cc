// Drive types and free space of the POSIX platform.
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "brelk.h"
#include "platform/platform.h"

namespace brelk {
namespace {

class PlatformDisksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/work/.brelk-disks-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "cannot make a folder under /work";
    dir_ = tmpl;
  }
  void TearDown() override {
    // The mount has to go before the folder can be deleted; MNT_DETACH takes it off the tree even
    // if something still uses it.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    BrelkMapDrive('R', nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(PlatformDisksTest, WorkIsFixedAndCountsFreeSpaceOfTheNearestFolder) {
  Platform *p = &DefaultPlatform();
  EXPECT_EQ(p->GetDriveType("Z:\\work\\"), DriveType::kFixed);
  // A target folder that does not exist yet is measured on its nearest parent.
  std::string missing = "Z:" + dir_ + "\\not\\yet";
  // Gives a path such as Z:\work\.brelk-disks-ab\not\yet, of which only the first two folders
  // exist.
  for (char &c : missing) c = c == '/' ? '\\' : c;
  EXPECT_EQ(p->GetDriveType(missing), DriveType::kFixed);
  uint64_t free_bytes = 0;
  ASSERT_TRUE(p->GetFreeBytes(missing, &free_bytes));
  EXPECT_GT(free_bytes, 0u);
  EXPECT_EQ(p->GetDriveType("Q:\\"), DriveType::kNoRootDir);
  EXPECT_EQ(p->GetDriveType(""), DriveType::kNoRootDir);  // an unresolved target
  EXPECT_FALSE(p->GetFreeBytes("Q:\\", &free_bytes));
  // Unlike a missing folder below a drive, a missing folder that the drive itself maps to leaves
  // it without a root.
  BrelkMapDrive('R', (dir_ + "/gone").c_str());
  EXPECT_EQ(p->GetDriveType("R:\\"), DriveType::kNoRootDir);
}

TEST_F(PlatformDisksTest, TmpfsIsARamDiskWithItsOwnSize) {
  if (geteuid() != 0 || mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  // Set before the first assertion, so that TearDown unmounts even when one fails.
  mounted_ = true;
  BrelkMapDrive('R', dir_.c_str());
  EXPECT_EQ(DefaultPlatform().GetDriveType("R:\\"), DriveType::kRamDisk);
  uint64_t free_bytes = 0;
  ASSERT_TRUE(DefaultPlatform().GetFreeBytes("R:\\", &free_bytes));
  EXPECT_GT(free_bytes, 0u);
  // The mount holds 1 MiB, or 1048576 bytes. A larger figure would mean that the file system
  // underneath was measured.
  EXPECT_LE(free_bytes, 1u << 20);
}

}  // namespace
}  // namespace brelk
