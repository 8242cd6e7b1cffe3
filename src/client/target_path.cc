// Target folder resolution: a literal path, or a special folder rewritten
// for the user logged on at the machine.
#include <cctype>

#include "client/multicast_client.h"


namespace {

constexpr int CSIDL_DESKTOP = 0;
constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 25;
constexpr const char *kWinLogonKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon";
constexpr const char *kLogonKey = "Network\\Logon";

// Replaces every occurrence of from in s; returns how many.
int ReplaceAll(std::string *s, const std::string &from, const std::string &to) {
  int count = 0;
  size_t pos = 0;
  while ((pos = s->find(from, pos)) != std::string::npos) {
    s->replace(pos, from.size(), to);
    // Goes on after the inserted text, so a replacement that contains the pattern is not matched
    // again and the loop ends.
    pos += to.size();
    ++count;
  }
  return count;
}

bool EqualNoCase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  // The casts keep bytes above 127 from reaching tolower as negative values, for which its
  // behaviour is undefined.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// Each path through here returns 1; what differs is the target that gets stored, and how.
int CMultiCastClient::ResolveTargetPath(int32_t folder, const std::string &path) {
  if (folder == -1) {
    StoreTargetPath(path);
    return 1;
  }
  brelk::Platform *p = &m_Platform;
  std::string candidate;
  brelk::SpecialFolderStatus st = p->GetSpecialFolderPath(folder, &candidate);
  // Nothing is stored for an unknown id, so the target set before stays in force.
  if (st == brelk::SpecialFolderStatus::kUnknownId) return 1;
  if (st == brelk::SpecialFolderStatus::kHostFolder) {
    // The host confined its special folders to a folder of its own; renaming
    // profiles in that path could lead anywhere.
    StoreTargetPath(candidate);
    return 1;
  }
  if (st != brelk::SpecialFolderStatus::kOk) {
    candidate.clear();
    // Only the desktop has a fallback; other folders go on with an empty candidate.
    if (folder == CSIDL_DESKTOP) {
      std::string account;
      if (!p->GetRunningAccountName(&account)) account.clear();
      if (p->GetSpecialFolderPath(CSIDL_COMMON_DESKTOPDIRECTORY, &candidate) !=
          brelk::SpecialFolderStatus::kOk)
        candidate.clear();
      // Puts the running account where MapProfileNames() looks for it: "\All Users\Desktop"
      // becomes "\SYSTEM\Desktop" here, and the logged-on user's name replaces "SYSTEM" in the
      // next step.
      ReplaceAll(&candidate, "All Users", account);
    }
  }
  MapProfileNames(&candidate);
  // The special folder itself confines the task: links in it lead nowhere.
  StoreTargetPath(candidate, brelk::RootKind::kFolder);
  return 1;
}

// Returns the number of names replaced. On 0 the path is unchanged, also when either user name
// cannot be had.
int CMultiCastClient::MapProfileNames(std::string *path) {
  if (path->empty()) return 0;
  std::string account, logged_on;
  if (!m_Platform.GetRunningAccountName(&account)) return 0;
  if (!GetLoggedOnUserName(&logged_on)) return 0;
  if (account.empty() || logged_on.empty()) return 0;
  // The order matters, as only the first pattern found is replaced. The suffixed forms come before
  // the bare account: were "bob" tried first, "bob.WINNT" would become "ann.WINNT" instead of
  // "ann".
  const std::string patterns[] = {"Default User", "LocalService", "NetworkService",
                                  account + ".WINXP", account + ".WINNT", account};
  for (const std::string &pattern : patterns)
    if (path->find(pattern) != std::string::npos) return ReplaceAll(path, pattern, logged_on);
  return 0;
}

int CMultiCastClient::GetLoggedOnUserName(std::string *out) {
  if (m_IsNT == 1) {
    std::string user, domain, computer;
    // The Alt value wins; the Default one is read only when that read fails. The domain below
    // follows the same order.
    if (!ReadRegistryString(kWinLogonKey, "AltDefaultUserName", &user) &&
        !ReadRegistryString(kWinLogonKey, "DefaultUserName", &user))
      return 0;
    if (!ReadRegistryString(kWinLogonKey, "AltDefaultDomainName", &domain) &&
        !ReadRegistryString(kWinLogonKey, "DefaultDomainName", &domain))
      return 0;
    // Without a computer name, a domain that is not empty counts as foreign. User "ann" gives
    // "ann" when the domain is this computer, and "ann.SALES" when it is "SALES".
    if (!m_Platform.GetComputerName(&computer)) computer.clear();
    *out = EqualNoCase(domain, computer) ? user : user + "." + domain;
    return 1;
  }
  std::string user;
  if (!ReadRegistryString(kLogonKey, "username", &user)) return 0;
  *out = user;
  return 1;
}

int CMultiCastClient::ReadRegistryString(const std::string &key, const std::string &value,
                                         std::string *out) {
  // Read into a local first, so a failed read leaves *out as it was.
  std::string text;
  if (!m_Platform.ReadSetting(key, value, &text)) return 0;
  // The registry buffer holds 260 bytes, terminator included.
  if (text.size() >= brelk::MAX_PATH) text.resize(brelk::MAX_PATH - 1);
  *out = text;
  return 1;
}
