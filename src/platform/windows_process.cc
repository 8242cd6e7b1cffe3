// This process as the owner of temporary files, and whether the owner of
// another one still runs.
#include "platform/windows_api.h"

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace brelk {

namespace {

std::string Tag(unsigned long pid, unsigned long long stamp) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lx-%016llx", pid, stamp);
  return buf;
}

// The moment process h was created (100 ns since 1601), or 0.
unsigned long long CreationTime(HANDLE h) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

std::string ThisProcessTag() {
  static const std::string tag = Tag(GetCurrentProcessId(), CreationTime(GetCurrentProcess()));
  return tag;
}

OwnerState ProcessTagState(const std::string &tag) {
  unsigned long pid = 0;
  unsigned long long stamp = 0;
  char rest = 0;
  if (std::sscanf(tag.c_str(), "%lx-%16llx%c", &pid, &stamp, &rest) != 2 || pid == 0)
    return OwnerState::kUnknown;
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
