/*
 * Lists a folder, removes the stale temporary files in it and then, for a tree sweep, enters the
 * subfolders it noted. One recursive walk serves both entry points, and the starting depth tells
 * them apart. The caller's SweepCount is both the result and the folder budget, so a count passed
 * in again goes on from its old totals.
 */
#include "client/stale_temp_files.h"

#include <string>
#include <vector>

namespace brelk {

namespace {

bool Stale(const std::string &name) {
  std::string tag;
  if (!ParseTempFileName(name, &tag)) return false;
  if (tag.empty()) return true;
  if (tag == ThisProcessTag()) return false;
  return ProcessTagState(tag) == OwnerState::kGone;
}

// A folder's subfolders are noted before any is entered, at most this many
// (a walk holds one list per level).
constexpr size_t kMaxSubfolders = 4096;

void Sweep(Directory &dir, int depth, uint64_t max_folders, SweepCount *count) {
  if (count->folders >= max_folders) return;
  ++count->folders;
  std::vector<std::string> folders;
  dir.ForEachEntry([&](const std::string &name, PathKind kind) {
    if (kind == PathKind::kDirectory) {
      // SweepFolder() starts at depth -1, so it notes no subfolders and stays in one folder.
      if (depth >= 0 && depth < kMaxSweepDepth && folders.size() < kMaxSubfolders) folders.push_back(name);
    } else if (Stale(name) && dir.Remove(name) == FsStatus::kOk) {
      ++count->removed;
    }
    return true;
  });
  for (const std::string &name : folders) {
    std::unique_ptr<Directory> sub;
    if (dir.OpenDirectory(name, false, &sub) == FsStatus::kOk) Sweep(*sub, depth + 1, max_folders, count);
  }
}

}  // namespace

void SweepFolder(Directory &dir, SweepCount *count) { Sweep(dir, -1, UINT64_MAX, count); }

void SweepTree(Directory &dir, uint64_t max_folders, SweepCount *count) { Sweep(dir, 0, max_folders, count); }

}  // namespace brelk
