// Drive type and free space of the Windows platform. The extended free-space
// function is looked up in kernel32.dll at run time, as systems without it
// still answer the older cluster query.
#include "platform/windows_api.h"

#include <cstring>

#include "platform/windows_platform.h"

namespace brelk {
namespace {

using GetDiskFreeSpaceExWFn = BOOL(WINAPI *)(LPCWSTR, PULARGE_INTEGER, PULARGE_INTEGER,
                                             PULARGE_INTEGER);
using GetDiskFreeSpaceExAFn = BOOL(WINAPI *)(LPCSTR, PULARGE_INTEGER, PULARGE_INTEGER,
                                             PULARGE_INTEGER);

// The first three characters of a path: "X:\" for a drive.
std::string RootOf(const std::string &path) { return path.substr(0, 3); }

template <typename Fn>
Fn FindFunction(const char *name) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  FARPROC proc = GetProcAddress(kernel, name);
  if (proc == nullptr) return nullptr;
  Fn fn;
  static_assert(sizeof fn == sizeof proc);
  std::memcpy(&fn, &proc, sizeof fn);
  return fn;
}

}  // namespace

DriveType WindowsPlatformImpl::GetDriveType(const std::string &root) {
  // An empty or short target has no drive; the system would answer for the
  // current directory's.
  if (root.size() < 3) return DriveType::kNoRootDir;
  const std::wstring wide = WidenAnsi(RootOf(root));
  if (wide.empty()) return DriveType::kNoRootDir;
  const UINT type = GetDriveTypeW(wide.c_str());
  if (type > DRIVE_RAMDISK) return DriveType::kUnknown;
  return static_cast<DriveType>(type);
}

bool WindowsPlatformImpl::GetFreeBytes(const std::string &root, uint64_t *free_bytes) {
  const std::string drive = RootOf(root);
  const bool nt = CheckPlatform() == 1;
  GetDiskFreeSpaceExWFn wide_fn = nullptr;
  GetDiskFreeSpaceExAFn ansi_fn = nullptr;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (nt) {
      wide_fn = FindFunction<GetDiskFreeSpaceExWFn>("GetDiskFreeSpaceExW");
    } else {
      ansi_fn = FindFunction<GetDiskFreeSpaceExAFn>("GetDiskFreeSpaceExA");
    }
    if (wide_fn != nullptr || ansi_fn != nullptr) break;
    Sleep(200);
  }
  if (wide_fn != nullptr || ansi_fn != nullptr) {
    ULARGE_INTEGER available{}, total{}, free_total{};
    BOOL ok;
    if (wide_fn != nullptr) {
      const std::wstring wide = WidenAnsi(drive);
      ok = wide_fn(wide.c_str(), &available, &total, &free_total);
    } else {
      ok = ansi_fn(drive.c_str(), &available, &total, &free_total);
    }
    if (!ok) {
      RecordWindowsError("read the free space of " + drive, GetLastError());
      return false;
    }
    *free_bytes = available.QuadPart;
    return true;
  }
  DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, clusters = 0;
  if (!GetDiskFreeSpaceA(drive.c_str(), &sectors_per_cluster, &bytes_per_sector, &free_clusters,
                         &clusters)) {
    RecordWindowsError("read the free clusters of " + drive, GetLastError());
    return false;
  }
  // The older query's product is 32 bits wide: 4 GiB or more free wraps.
  const uint32_t product = static_cast<uint32_t>(free_clusters) * bytes_per_sector *
                           sectors_per_cluster;
  *free_bytes = product;
  return true;
}

}  // namespace brelk
