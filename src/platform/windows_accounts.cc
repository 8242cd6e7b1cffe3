// Accounts, the registry, special folders and the computer name of the
// Windows platform: the sources the receiver's target-folder rules were made
// for.
#include "platform/windows_api.h"

#include <shlobj.h>

#include "platform/windows_platform.h"

namespace brelk {

bool WindowsPlatformImpl::GetRunningAccountName(std::string *name) {
  wchar_t buf[261] = {};
  DWORD size = 261;  // at most 260 characters and the terminator
  if (!GetUserNameW(buf, &size)) {
    RecordWindowsError("read the running account's name", GetLastError());
    return false;
  }
  *name = NarrowAnsi(buf);
  return true;
}

bool WindowsPlatformImpl::GetComputerName(std::string *name) {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};  // 16 characters
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &size)) {
    RecordWindowsError("read the computer name", GetLastError());
    return false;
  }
  *name = NarrowAnsi(buf);
  return true;
}

bool WindowsPlatformImpl::ReadSetting(const std::string &key, const std::string &value,
                                      std::string *out) {
  HKEY h = nullptr;
  LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h);
  if (r != ERROR_SUCCESS) {
    RecordWindowsError("open registry key HKLM\\" + key, static_cast<unsigned long>(r));
    return false;
  }
  // A value of any type, at most 260 bytes; strings come in the code page.
  BYTE buf[260] = {};
  DWORD size = sizeof buf;
  r = RegQueryValueExA(h, value.c_str(), nullptr, nullptr, buf, &size);
  RegCloseKey(h);
  if (r != ERROR_SUCCESS) {
    RecordWindowsError("read registry value HKLM\\" + key + "\\" + value,
                       static_cast<unsigned long>(r));
    return false;
  }
  const char *text = reinterpret_cast<const char *>(buf);
  size_t n = 0;
  while (n < size && text[n] != '\0') ++n;
  out->assign(text, n);
  return true;
}

SpecialFolderStatus WindowsPlatformImpl::GetSpecialFolderPath(int csidl, std::string *path) {
  PIDLIST_ABSOLUTE item = nullptr;
  if (FAILED(SHGetSpecialFolderLocation(nullptr, csidl, &item)) || item == nullptr)
    return SpecialFolderStatus::kUnknownId;
  wchar_t buf[MAX_PATH] = {};
  const BOOL has_path = SHGetPathFromIDListW(item, buf);
  // Items from the shell go back to the shell's allocator.
  CoTaskMemFree(item);
  if (!has_path) return SpecialFolderStatus::kNoPath;
  std::string text = NarrowAnsi(buf);
  if (text.empty()) return SpecialFolderStatus::kNoPath;
  *path = std::move(text);
  return SpecialFolderStatus::kOk;
}

}  // namespace brelk
