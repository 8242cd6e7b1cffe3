// Drive letters to native directories. Names on the interface and the wire
// are DOS-style ("X:\\dir\\name"); each letter the host mapped with
// BrelkMapDrive stands for one native directory. By default only Z: is
// mapped, to "/". Thread-safe.
#ifndef BRELK_PLATFORM_DRIVE_MAP_H_
#define BRELK_PLATFORM_DRIVE_MAP_H_

#include <string>

namespace brelk {

// "X:\\a\\b" -> "<dir of X>/a/b". "X:" and "X:\\" alone give the drive's
// directory; doubled separators and "." are harmless; ".." never climbs above
// the drive's directory (like ".." at a Windows drive root). False for an
// unmapped drive or
// a path that does not start with a drive letter and colon.
bool DosToNative(const std::string &dos, std::string *native);

// An absolute native path -> "X:\\..." using the mapped drive whose directory
// is the longest prefix of the path (on whole components). False when no
// mapped drive covers the path.
bool NativeToDos(const std::string &native_abs, std::string *dos);

// Maps letter (either case) to directory (trailing slashes dropped); null
// unmaps it. False for a character that is not a letter. (BrelkMapDrive.)
bool MapDrive(char letter, const char *directory);

}  // namespace brelk

#endif  // BRELK_PLATFORM_DRIVE_MAP_H_
