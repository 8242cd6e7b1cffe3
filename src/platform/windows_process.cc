// This process as the owner of temporary files, and whether the owner of
// another one still runs.
#include "platform/windows_api.h"

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/process_tag.h"

namespace brelk {

namespace {

// The moment process h was created (100 ns since 1601), or 0.
unsigned long long CreationTime(HANDLE h) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

std::string ThisProcessTag() {
  static const std::string tag = FormatProcessTag(GetCurrentProcessId(), CreationTime(GetCurrentProcess()));
  return tag;
}

OwnerState ProcessTagState(const std::string &tag) {
  unsigned long pid = 0;
  unsigned long long stamp = 0;
  if (!ParseProcessTag(tag, &pid, &stamp)) return OwnerState::kUnknown;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) {
    // No such process; one the system will not describe may still run.
    return GetLastError() == ERROR_INVALID_PARAMETER ? OwnerState::kGone : OwnerState::kUnknown;
  }
  DWORD code = 0;
  const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  const unsigned long long created = CreationTime(h);
  CloseHandle(h);
  if (created == 0) return OwnerState::kUnknown;
  return running && created == stamp ? OwnerState::kAlive : OwnerState::kGone;
}

}  // namespace brelk
