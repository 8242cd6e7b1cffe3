/*
 * Gives test helpers the library's default platform, a way to record an ordered failure under the
 * system's own error number, and fresh temporary directories, with separate Windows and POSIX
 * versions of the last two.
 */
#include "support/native_platform.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <random>

#if defined(_WIN32)
#include "platform/windows_platform.h"
#else
#include "platform/posix_platform.h"
#endif

namespace brelk::test {

Platform *NativePlatform() { return &DefaultPlatform(); }

#if defined(_WIN32)

void RecordTestFailure(const std::string &operation, bool disk_full) {
  constexpr unsigned long kDiskFull = 112;  // ERROR_DISK_FULL
  RecordWindowsError(operation, disk_full ? kDiskFull : kTestIoError);
}

std::string MakeTempDirectory(const std::string &prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return "";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path p = base / (prefix + std::to_string(rd()));
    // False for a name already taken as well as for an error, so both lead to another random name,
    // up to 100 tries.
    if (std::filesystem::create_directory(p, ec)) return p.string();
  }
  return "";
}

#else

void RecordTestFailure(const std::string &operation, bool disk_full) {
  // Ties the header's plain number to this system's EIO.
  static_assert(kTestIoError == EIO);
  RecordPosixError(operation, disk_full ? ENOSPC : EIO);
}

std::string MakeTempDirectory(const std::string &prefix) {
  // mkdtemp overwrites the six X's in place, so the template must be a writable string.
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  const char *made = mkdtemp(tmpl.data());
  return made != nullptr ? std::string(made) : std::string();
}

#endif

}  // namespace brelk::test
