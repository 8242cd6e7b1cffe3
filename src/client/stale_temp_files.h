// Removing what tasks that can no longer finish left behind: temporary
// files (TempFileName) whose owning process has ended, such as those of a
// receiver that was killed or lost its power mid-task.
//
// Contract:
// - A temporary file is removed only when its tag names a process that is
//   gone, or it carries no tag (an older release's). Files of this process
//   and of processes that still run, or whose state cannot be told, stay;
//   nothing that is not named like a temporary file is touched.
// - Everything is done through the Directory given, beneath it: a link is
//   never followed, and a folder that cannot be opened is passed over.
// - SweepTree visits at most max_folders folders, descends at most
//   kMaxSweepDepth levels and enters at most 4,096 subfolders of one
//   folder: bounds of the work and its memory (one list of names per
//   level), past which a leftover stays for a later sweep.
// - Plain functions; the caller owns the directory and its thread.
#ifndef BRELK_CLIENT_STALE_TEMP_FILES_H_
#define BRELK_CLIENT_STALE_TEMP_FILES_H_

#include <cstdint>

#include "platform/platform.h"

namespace brelk {

struct SweepCount {
  uint64_t removed = 0;
  uint64_t folders = 0;
};

// The temporary files of dir itself.
void SweepFolder(Directory &dir, SweepCount *count);
// dir and the folders beneath it, depth first.
constexpr int kMaxSweepDepth = 64;
void SweepTree(Directory &dir, uint64_t max_folders, SweepCount *count);

}  // namespace brelk

#endif  // BRELK_CLIENT_STALE_TEMP_FILES_H_
