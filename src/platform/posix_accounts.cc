// Accounts, settings and special folders of the POSIX platform; the contract
// is described in posix_platform.h.
#include "platform/posix_accounts.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/drive_map.h"
#include "platform/posix_platform.h"
#include "platform/special_folder_root.h"

namespace brelk {
namespace {

// Answers questions about accounts, settings and special folders that are asked in Windows terms,
// on a POSIX host. A setting is looked up in the settings file first; only two WinLogon values
// fall back to the live system, to the user picked from the login sessions or to the host name.
// Folder requests go below a configured root when there is one, otherwise to the effective user's
// home or the shared tree under /home. Folder paths are built in native form and turned into DOS
// form last, so a folder that no drive covers gives kNoPath.
constexpr const char *kDefaultSettingsFile = "/etc/brelk/settings.conf";
constexpr const char *kWinLogonKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon";
// The parent of ordinary users' homes, where the shared folders live.
constexpr const char *kHomeBase = "/home";

// Folds only A to Z, so the locale plays no part and bytes outside ASCII must match exactly.
bool EqualNoCase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first matching line wins over later duplicates. The name ends at the first '=', and the
// value is the rest of the line unchanged: "A\B=x=y" gives "x=y" for "A\B". A file that cannot be
// opened yields no lines and therefore false.
bool ReadSettingsFile(const std::string &wanted, std::string *out) {
  const char *env = getenv("BRELK_SETTINGS_FILE");
  std::ifstream in(env != nullptr && *env != '\0' ? env : kDefaultSettingsFile);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (EqualNoCase(line.substr(first, eq - first), wanted)) {
      *out = line.substr(eq + 1);
      return true;
    }
  }
  return false;
}

bool IsLocalLine(const std::string &line) {
  return (!line.empty() && line[0] == ':') || line.compare(0, 3, "tty") == 0 ||
         line.compare(0, 4, "seat") == 0 || line == "console";
}

bool SessionUser(std::string *user) {
  static std::mutex utmp_mu;  // the utmpx calls share one static buffer
  std::vector<Session> sessions;
  {
    std::lock_guard<std::mutex> lock(utmp_mu);
    // Rewinds the database, so each call sees the sessions from the first one on.
    setutxent();
    while (utmpx *u = getutxent()) {
      if (u->ut_type != USER_PROCESS) continue;
      // A name that fills its field has no terminating zero, hence strnlen. The text must be
      // copied here because the next getutxent may overwrite the record.
      sessions.push_back(Session{std::string(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user)),
                                 std::string(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line))});
    }
    endutxent();
  }
  std::string found = PickSessionUser(sessions);
  if (found.empty()) return false;
  *user = found;
  return true;
}

struct Account {
  uid_t uid = 0;
  std::string name;
  std::string home;
};

bool RunningAccount(Account *account) {
  passwd pw;
  passwd *result = nullptr;
  char buf[4096];
  // An unknown uid is reported as success with a null result, so both are checked. The strings in
  // pw point into buf and must be copied before this function returns.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) != 0 || result == nullptr) return false;
  account->uid = pw.pw_uid;
  account->name = pw.pw_name != nullptr ? pw.pw_name : "";
  account->home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  return !account->name.empty();
}

SpecialFolderStatus ToDos(const std::string &native, std::string *path) {
  return NativeToDos(native, path) ? SpecialFolderStatus::kOk : SpecialFolderStatus::kNoPath;
}

SpecialFolderStatus UserFolder(const std::string &which, const std::string &fallback,
                               std::string *path) {
  Account account;
  struct stat st;
  // Root and system accounts have no desktop of their own, like a Windows
  // service account.
  if (!RunningAccount(&account) || account.uid < 1000 || account.home.empty() ||
      stat(account.home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return SpecialFolderStatus::kNoPath;
  }
  return ToDos(XdgUserDir(account.home, which, fallback), path);
}

}  // namespace

// A local session ends the search at once, while a remote one is only remembered: pts/0 for ann
// followed by :0 for bob gives bob, and pts/0 for ann followed by pts/1 for bob gives ann.
std::string PickSessionUser(const std::vector<Session> &sessions) {
  std::string remote;
  for (const Session &s : sessions) {
    if (s.user.empty()) continue;
    if (IsLocalLine(s.line)) return s.user;
    if (remote.empty()) remote = s.user;
  }
  return remote;
}

std::string XdgUserDir(const std::string &home, const std::string &which,
                      const std::string &fallback) {
  std::ifstream in(home + "/.config/user-dirs.dirs");
  std::string line, key = "XDG_" + which + "_DIR=";
  while (std::getline(in, line)) {
    // The key includes "_DIR=", so comments and other folders' lines fail this prefix test.
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // With home /home/ann, the value "$HOME/Desk/" becomes /home/ann/Desk once the quotes and the
    // trailing slash are gone.
    if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    // A relative or empty value is passed over and the search goes on, so the fallback is used
    // when no line gives an absolute path.
    if (!value.empty() && value[0] == '/') return value;
  }
  return home + "/" + fallback;
}

bool PosixPlatformImpl::GetRunningAccountName(std::string *name) {
  Account account;
  if (!RunningAccount(&account)) return false;
  *name = account.name;
  return true;
}

bool PosixPlatformImpl::GetComputerName(std::string *name) {
  // The buffer is zeroed and its last byte withheld from gethostname, so a truncated name still
  // ends in a zero.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return false;
  *name = buf;
  return true;
}

bool PosixPlatformImpl::ReadSetting(const std::string &key, const std::string &value,
                                    std::string *out) {
  // The file is asked first, so an administrator can override the session user and host name. An
  // entry with an empty value counts as found and also stops the fallback.
  if (ReadSettingsFile(key + "\\" + value, out)) return true;
  if (!EqualNoCase(key, kWinLogonKey)) return false;
  if (EqualNoCase(value, "DefaultUserName")) return SessionUser(out);
  if (EqualNoCase(value, "DefaultDomainName")) return GetComputerName(out);
  return false;
}

SpecialFolderStatus PosixPlatformImpl::GetSpecialFolderPath(int csidl, std::string *path) {
  // A configured root replaces the whole table below, including the test for ordinary accounts in
  // UserFolder.
  if (const std::optional<std::string> root = SpecialFolderRoot()) {
    const std::string native = SpecialFolderBelowRoot(*root, csidl);
    if (native.empty()) return SpecialFolderStatus::kUnknownId;
    // Made here so the folder exists with the host's ownership before any
    // sender's files go into it; a failure shows when the task opens it.
    std::error_code ec;
    std::filesystem::create_directories(native, ec);
    // Converted into a local first, so that path stays unchanged when no drive covers the folder.
    std::string dos;
    if (!NativeToDos(native, &dos)) return SpecialFolderStatus::kNoPath;
    *path = dos;
    return SpecialFolderStatus::kHostFolder;
  }
  switch (csidl) {
    case 0:   // desktop
    case 16:  // desktop directory
      return UserFolder("DESKTOP", "Desktop", path);
    case 5:  // personal (documents)
      return UserFolder("DOCUMENTS", "Documents", path);
    case 25:  // common desktop
      return ToDos(std::string(kHomeBase) + "/All Users/Desktop", path);
    case 46:  // common documents
      return ToDos(std::string(kHomeBase) + "/All Users/Documents", path);
    default:
      return SpecialFolderStatus::kUnknownId;
  }
}

}  // namespace brelk
