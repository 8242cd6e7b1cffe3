// Directories held open on Linux (Directory in platform.h). Each component
// below a directory is opened relative to the descriptor of the one above it,
// with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so a link is followed
// only while it stays beneath; on a kernel without openat2 (ENOSYS, or a
// sandbox that forbids the call) a walk opens each component with O_NOFOLLOW
// instead, so no link is followed at all. Tests can force the walk to cover
// both lookups on one machine.
#ifndef BRELK_PLATFORM_POSIX_DIRECTORIES_H_
#define BRELK_PLATFORM_POSIX_DIRECTORIES_H_

#include <memory>
#include <string>

#include "platform/platform.h"

namespace brelk {

enum class BeneathLookup {
  kAuto,           // openat2 where the kernel has it, the walk elsewhere
  kComponentWalk,  // always the O_NOFOLLOW walk
};

// Chooses the lookup for every Directory from now on (process-wide).
void SetBeneathLookup(BeneathLookup how);
// True when kAuto uses openat2 on this machine.
bool HaveOpenat2();

// The root that path (DOS-style) confines writes to; see RootKind.
FsStatus OpenPosixRootDirectory(const std::string &path, RootKind kind,
                                std::unique_ptr<Directory> *out);

}  // namespace brelk

#endif  // BRELK_PLATFORM_POSIX_DIRECTORIES_H_
