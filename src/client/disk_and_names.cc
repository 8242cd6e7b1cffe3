// The disk check of a new task and the conversion of wire names into local
// path strings.
#include <algorithm>

#include "client/multicast_client.h"
#include "platform/debug_output.h"

using brelk::DebugText;

namespace {

// Why a target on a drive of this type is refused ("" when it is taken).
const char *RefusedDrive(brelk::DriveType type, bool any_file_system) {
  using brelk::DriveType;
  switch (type) {
    case DriveType::kFixed:
      return "";
    case DriveType::kRamDisk:
      return any_file_system ? "" : "a RAM disk (tmpfs, ramfs), not a fixed local disk";
    case DriveType::kRemote:
      return any_file_system ? "" : "a network or FUSE file system, not a fixed local disk";
    case DriveType::kRemovable:
      return any_file_system ? "" : "a removable disk, not a fixed local disk";
    case DriveType::kCdRom:
      return "read-only media";
    default:
      return "no drive maps it on this receiver";
  }
}

}  // namespace

uint32_t CMultiCastClient::CheckDiskSpace(uint64_t needed) {
  brelk::Platform *p = &m_Platform;
  // One Linux drive spans many mounts, so the platform is given the target
  // itself (it looks at its nearest existing ancestor), not only "X:\".
  std::string target = TargetPath();
  const char *refused = RefusedDrive(p->GetDriveType(target), m_AnyFileSystem.load());
  if (*refused != '\0') {
    const std::string cause = "\nBrelk-----Cause: target " + target + ": " + refused + "\n";
    DebugText(m_Platform, cause.c_str());
    return ERR_TARGET_NOT_FIXED;
  }
  uint64_t free_bytes = 0;
  if (!p->GetFreeBytes(target, &free_bytes)) {
    DebugText(m_Platform, "\n");
    DebugText(m_Platform, target.c_str());
    DebugText(m_Platform, "\n");
    DebugText(m_Platform, "\nBrelk-----GetDiskFreeSpace false!\n");
    return 0;
  }
  if (free_bytes >= needed) return 1;
  DebugFormat(m_Platform, "\n@@ tosize  = %llu, DiskSize = %llu \n",
                     static_cast<unsigned long long>(needed),
                     static_cast<unsigned long long>(free_bytes));
  DebugText(m_Platform, "\nBrelk-----No free space to write file!\n");
  return 0;
}

std::string CMultiCastClient::ConvertWireName(const brelk::NameField &name) {
  if (name.length == 0) return std::string();
  bool server_nt = m_ServerIsNT == 1;
  bool local_nt = m_IsNT == 1;
  if (server_nt) {
    // Senders put 8-bit text here whatever their family, so it is read as
    // such (also on a receiver outside the NT family).
    return brelk::NameFieldText(name, std::min<uint64_t>(uint64_t{name.length} * 2,
                                                         brelk::NAME_FIELD_SIZE));
  }
  if (!local_nt) return brelk::NameFieldText(name, name.length);
  std::string text = brelk::NameFieldText(name, std::min<uint64_t>(name.length, brelk::MAX_PATH));
  return m_Platform.CodePageRoundTrip(text);
}
