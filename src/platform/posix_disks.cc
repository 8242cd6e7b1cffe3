// Drive type and free space of the POSIX platform, measured on the nearest
// existing folder of the path (the target folder may not exist yet).
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "platform/drive_map.h"
#include "platform/posix_platform.h"

namespace brelk {
namespace {

// File system magic numbers (statfs f_type).
constexpr unsigned long kTmpfs = 0x01021994;
constexpr unsigned long kRamfs = 0x858458f6;
constexpr unsigned long kNfs = 0x6969;
constexpr unsigned long kCifs = 0xFF534D42;
constexpr unsigned long kSmb = 0x517B;
constexpr unsigned long kSmb2 = 0xFE534D42;
constexpr unsigned long kFuse = 0x65735546;
constexpr unsigned long kNineP = 0x01021997;
constexpr unsigned long kCeph = 0x00C36400;
constexpr unsigned long kIso9660 = 0x9660;
constexpr unsigned long kUdf = 0x15013346;

// The native path of the nearest existing ancestor of a DOS path whose drive
// directory exists; false otherwise.
bool NearestExisting(const std::string &dos, std::string *native) {
  std::string drive_dir;
  struct stat st;
  if (dos.size() < 2 || !DosToNative(dos.substr(0, 2), &drive_dir) ||
      stat(drive_dir.c_str(), &st) != 0) {
    return false;
  }
  std::string path;
  if (!DosToNative(dos, &path)) return false;
  while (path.size() > drive_dir.size() && stat(path.c_str(), &st) != 0) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return false;
    path.resize(slash == 0 ? 1 : slash);
  }
  if (path.size() <= drive_dir.size()) path = drive_dir;
  *native = path;
  return true;
}

bool ReadsOne(const std::string &file) {
  std::ifstream in(file);
  int v = 0;
  return in >> v && v == 1;
}

bool IsRemovableDevice(dev_t dev) {
  std::string base = "/sys/dev/block/" + std::to_string(major(dev)) + ":" +
                     std::to_string(minor(dev));
  // A partition carries no flag of its own; its disk is the parent folder.
  return ReadsOne(base + "/removable") || ReadsOne(base + "/../removable");
}

}  // namespace

DriveType PosixPlatformImpl::GetDriveType(const std::string &root) {
  std::string native;
  if (!NearestExisting(root, &native)) return DriveType::kNoRootDir;
  struct statfs fs;
  struct stat st;
  if (statfs(native.c_str(), &fs) != 0 || stat(native.c_str(), &st) != 0) {
    return DriveType::kNoRootDir;
  }
  switch (static_cast<unsigned long>(fs.f_type)) {
    case kTmpfs:
    case kRamfs:
      return DriveType::kRamDisk;
    case kNfs:
    case kCifs:
    case kSmb:
    case kSmb2:
    case kFuse:
    case kNineP:
    case kCeph:
      return DriveType::kRemote;
    case kIso9660:
    case kUdf:
      return DriveType::kCdRom;
    default:
      return IsRemovableDevice(st.st_dev) ? DriveType::kRemovable : DriveType::kFixed;
  }
}

bool PosixPlatformImpl::GetFreeBytes(const std::string &root, uint64_t *free_bytes) {
  std::string native;
  struct statvfs vfs;
  if (!NearestExisting(root, &native)) {
    RecordPosixError("read the free space of " + root + ": no drive maps it", ENOENT);
    return false;
  }
  if (statvfs(native.c_str(), &vfs) != 0) {
    RecordPosixError("read the free space of " + native, errno);
    return false;
  }
  *free_bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  return true;
}

}  // namespace brelk
