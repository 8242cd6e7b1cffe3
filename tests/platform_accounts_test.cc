// Accounts, settings and special folders of the POSIX platform.
#include <stdlib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "brelk.h"
#include "platform/platform.h"
#include "platform/posix_accounts.h"

namespace brelk {
namespace {

// Settings key shared by the lookups below. The settings file spells it once in this case and once
// in lower case, so both are found only if key names are compared without regard to case.
constexpr const char *kWinLogon = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon";

class PlatformAccountsTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so the template has to be a writable array. The variable
  // names a file that does not exist until a test writes it with WriteFile.
  void SetUp() override {
    char tmpl[] = "/tmp/brelk-accounts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("BRELK_SETTINGS_FILE", (dir_ + "/settings.conf").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("BRELK_SETTINGS_FILE");
    // The overload with an error code reports a failed removal instead of throwing out of
    // TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void WriteFile(const std::string &name, const std::string &text) {
    // An ofstream makes no folders, so the parents come first. The stream is a temporary that ends
    // with its statement, so the text is on file before the caller reads it back.
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + name).parent_path());
    std::ofstream(dir_ + "/" + name) << text;
  }
  std::string dir_;
};

// Covers the parsing of the settings file and the order of sources. The CR before the first line
// feed must not end up in the value, and an entry is split at its first equals sign, so the second
// one yields "a=b".
TEST_F(PlatformAccountsTest, SettingsComeFromTheFileThenFromTheSystem) {
  WriteFile("settings.conf",
            "# WinLogon of the lab machine\n"
            "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon\\DefaultUserName=anna\r\n"
            "software\\microsoft\\windows nt\\currentversion\\winlogon\\AltDefaultUserName=a=b\n"
            "#SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon\\AltDefaultDomainName=x\n");
  Platform *p = &DefaultPlatform();
  std::string v;
  ASSERT_TRUE(p->ReadSetting(kWinLogon, "DefaultUserName", &v));
  EXPECT_EQ(v, "anna");
  ASSERT_TRUE(p->ReadSetting(kWinLogon, "AltDefaultUserName", &v));
  EXPECT_EQ(v, "a=b");
  EXPECT_FALSE(p->ReadSetting(kWinLogon, "AltDefaultDomainName", &v));  // commented out
  // The value name exists, but under another key: the whole path has to match, not only its last
  // part.
  EXPECT_FALSE(p->ReadSetting("SOFTWARE\\Other", "DefaultUserName", &v));
  std::string host;
  ASSERT_TRUE(p->GetComputerName(&host));
  // The file has no DefaultDomainName entry, so this answer comes from the system and equals the
  // computer name.
  ASSERT_TRUE(p->ReadSetting(kWinLogon, "DefaultDomainName", &v));
  EXPECT_EQ(v, host);
}

// Folders 0, 16 and 5 belong to the running user, which root has none of, and a refusal leaves the
// output string untouched. Folders 25 and 46 are shared by all users and resolve even for root.
TEST_F(PlatformAccountsTest, RootHasNoDesktopButTheCommonOneIsUnderHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to run as root";
  Platform *p = &DefaultPlatform();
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

TEST_F(PlatformAccountsTest, AHostsSpecialFolderRootHoldsEveryKnownFolder) {
  // Q: has to cover the folder first, because the special folders are returned as drive paths. Z:
  // maps the whole file system as well, yet the results below use the closer mapping Q:.
  ASSERT_EQ(BrelkMapDrive('Q', dir_.c_str()), 1);
  ASSERT_EQ(BrelkSetSpecialFolderRoot((dir_ + "/recv/").c_str()), 1);
  // A refused root does not replace the one set before it, as the lookups below still find recv.
  // The trailing slash of that root leaves no doubled separator in them.
  EXPECT_EQ(BrelkSetSpecialFolderRoot("relative"), 0);
  Platform *p = &DefaultPlatform();
  const std::pair<int, const char *> folders[] = {{0, "Q:\\recv\\Desktop"},
                                                  {16, "Q:\\recv\\Desktop"},
                                                  {5, "Q:\\recv\\Documents"},
                                                  {25, "Q:\\recv\\All Users\\Desktop"},
                                                  {46, "Q:\\recv\\All Users\\Documents"}};
  for (const auto &[id, want] : folders) {
    std::string path;
    EXPECT_EQ(p->GetSpecialFolderPath(id, &path), SpecialFolderStatus::kHostFolder) << id;
    EXPECT_EQ(path, want) << id;
  }
  // The test makes no folder under recv itself, so this one was created by the library on the way
  // to handing out its path.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/recv/All Users/Documents"));
  std::string path = "unchanged";
  EXPECT_EQ(p->GetSpecialFolderPath(1234, &path), SpecialFolderStatus::kUnknownId);
  // A root that no drive covers gives no path rather than an unconfined one.
  ASSERT_EQ(BrelkMapDrive('Q', nullptr), 1);
  // Z: maps "/" and would still cover the root after Q: is gone, so both have to go before no path
  // is left.
  ASSERT_EQ(BrelkMapDrive('Z', nullptr), 1);
  EXPECT_EQ(p->GetSpecialFolderPath(0, &path), SpecialFolderStatus::kNoPath);
  EXPECT_EQ(path, "unchanged");
  // TearDown restores neither the drive nor the root, so the test puts both back for those that
  // run after it.
  ASSERT_EQ(BrelkMapDrive('Z', "/"), 1);
  ASSERT_EQ(BrelkSetSpecialFolderRoot(nullptr), 1);
  EXPECT_EQ(p->GetSpecialFolderPath(25, &path), SpecialFolderStatus::kOk);
  EXPECT_EQ(path, "Z:\\home\\All Users\\Desktop");
}

// Runs fn in a child process under uid and returns what it wrote.
std::string AsUser(uid_t uid, std::string (*fn)()) {
  // The change of user cannot be undone once all three ids are set, so it happens in a child and
  // the result returns through a pipe.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = setresuid(uid, uid, uid) == 0 ? fn() : "setresuid failed";
    ssize_t n = write(fds[1], out.data(), out.size());
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // inherited from the test program.
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  // While the parent holds a write end of its own, read never reports the end of the data and the
  // loop below would hang.
  close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return got;
}

// Takes no arguments so that it fits the function pointer of AsUser. The status is folded into the
// text, since only a string crosses the pipe; any status other than these two becomes "?".
std::string DesktopOfRunningUser() {
  std::string path;
  SpecialFolderStatus st = DefaultPlatform().GetSpecialFolderPath(0, &path);
  return st == SpecialFolderStatus::kOk ? path : st == SpecialFolderStatus::kNoPath ? "no path" : "?";
}

TEST_F(PlatformAccountsTest, AnOrdinaryUserGetsTheXdgDesktopASystemAccountNone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  // The first account with a real home on this machine.
  const passwd *user = nullptr;
  setpwent();
  while (const passwd *pw = getpwent()) {
    struct stat st;
    // Accepts ids 1000 to 65533 whose home folder exists.
    if (pw->pw_uid >= 1000 && pw->pw_uid < 65534 && stat(pw->pw_dir, &st) == 0) {
      user = pw;
      break;
    }
  }
  if (user == nullptr) {
    endpwent();
    GTEST_SKIP() << "no ordinary account with a home here";
  }
  // The entry lies in storage owned by the password functions, so the id and the home are taken
  // from it before endpwent.
  const uid_t uid = user->pw_uid;
  std::string want = XdgUserDir(user->pw_dir, "DESKTOP", "Desktop");
  endpwent();
  // Turns /home/anna/Desktop into \home\anna\Desktop; with "Z:" in front that is the drive path,
  // as Z: maps "/".
  for (char &c : want) c = c == '/' ? '\\' : c;
  EXPECT_EQ(AsUser(uid, DesktopOfRunningUser), "Z:" + want);
  EXPECT_EQ(AsUser(1, DesktopOfRunningUser), "no path");  // daemon: a system account
}

// Displays, virtual terminals, seats and the console count as local, pts lines as remote. The
// first local session with a user name wins, whatever stands before it; without one the first
// remote login is taken, and an empty list gives an empty name.
TEST(SessionUser, LocalSessionsWinOverRemoteLogins) {
  struct Case {
    std::vector<Session> sessions;
    std::string user;
  } cases[] = {
      {{{"bob", "pts/0"}, {"anna", ":0"}}, "anna"},
      {{{"bob", "pts/0"}, {"carl", "tty2"}, {"anna", "seat0"}}, "carl"},
      {{{"", "tty1"}, {"anna", "console"}}, "anna"},
      {{{"bob", "pts/3"}, {"dave", "pts/4"}}, "bob"},
      {{}, ""},
  };
  for (const Case &c : cases) EXPECT_EQ(PickSessionUser(c.sessions), c.user);
}

// $HOME stands for the home passed in, not for that of the test process, and the trailing slash of
// the music folder is dropped. A missing entry and a missing file both lead to the fallback name
// below the home.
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
