// Accounts, settings and special folders of the POSIX platform.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/posix_accounts.h"

namespace brelk {
namespace {

constexpr const char *kWinLogon = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon";

class PlatformAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brelk-accounts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("BRELK_SETTINGS_FILE", (dir_ + "/settings.conf").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("BRELK_SETTINGS_FILE");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void WriteFile(const std::string &name, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + name).parent_path());
    std::ofstream(dir_ + "/" + name) << text;
  }
  std::string dir_;
};

TEST_F(PlatformAccountsTest, SettingsComeFromTheFileThenFromTheSystem) {
  WriteFile("settings.conf",
            "# WinLogon of the lab machine\n"
            "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon\\DefaultUserName=anna\r\n"
            "software\\microsoft\\windows nt\\currentversion\\winlogon\\AltDefaultUserName=a=b\n"
            "#SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon\\AltDefaultDomainName=x\n");
  Platform *p = GetPlatform();
  std::string v;
  ASSERT_TRUE(p->ReadSetting(kWinLogon, "DefaultUserName", &v));
  EXPECT_EQ(v, "anna");
  ASSERT_TRUE(p->ReadSetting(kWinLogon, "AltDefaultUserName", &v));
  EXPECT_EQ(v, "a=b");
  EXPECT_FALSE(p->ReadSetting(kWinLogon, "AltDefaultDomainName", &v));  // commented out
  EXPECT_FALSE(p->ReadSetting("SOFTWARE\\Other", "DefaultUserName", &v));
  std::string host;
  ASSERT_TRUE(p->GetComputerName(&host));
  ASSERT_TRUE(p->ReadSetting(kWinLogon, "DefaultDomainName", &v));
  EXPECT_EQ(v, host);
}

TEST_F(PlatformAccountsTest, RootHasNoDesktopButTheCommonOneIsUnderHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to run as root";
  Platform *p = GetPlatform();
  std::string name, path = "unchanged";
  ASSERT_TRUE(p->GetRunningAccountName(&name));
  EXPECT_EQ(name, "root");
  EXPECT_EQ(p->GetSpecialFolderPath(0, &path), SpecialFolderStatus::kNoPath);
  EXPECT_EQ(p->GetSpecialFolderPath(16, &path), SpecialFolderStatus::kNoPath);
  EXPECT_EQ(p->GetSpecialFolderPath(5, &path), SpecialFolderStatus::kNoPath);
  EXPECT_EQ(path, "unchanged");
  ASSERT_EQ(p->GetSpecialFolderPath(25, &path), SpecialFolderStatus::kOk);
  EXPECT_EQ(path, "Z:\\home\\All Users\\Desktop");
  ASSERT_EQ(p->GetSpecialFolderPath(46, &path), SpecialFolderStatus::kOk);
  EXPECT_EQ(path, "Z:\\home\\All Users\\Documents");
  EXPECT_EQ(p->GetSpecialFolderPath(1234, &path), SpecialFolderStatus::kUnknownId);
}

TEST_F(PlatformAccountsTest, XdgFoldersFollowUserDirsWithFallbacks) {
  WriteFile("home/.config/user-dirs.dirs",
            "# written by xdg-user-dirs-update\n"
            "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
            "XDG_MUSIC_DIR=\"/srv/music/\"\n");
  const std::string home = dir_ + "/home";
  EXPECT_EQ(XdgUserDir(home, "DESKTOP", "Desktop"), home + "/Schreibtisch");
  EXPECT_EQ(XdgUserDir(home, "MUSIC", "Music"), "/srv/music");
  EXPECT_EQ(XdgUserDir(home, "DOCUMENTS", "Documents"), home + "/Documents");
  EXPECT_EQ(XdgUserDir(dir_ + "/nobody", "DESKTOP", "Desktop"), dir_ + "/nobody/Desktop");
}

}  // namespace
}  // namespace brelk
