// The per-file facts of a task (see task_files.h).
#include "client/task_files.h"

#include <cstring>
#include <new>

namespace brelk {

namespace {
// Keeps one entry per announced file, filled by the first block Admit accepts and compared with
// later ones, and copies names into fixed-size chunks. StartTask renews the table and the counts
// but leaves the chunks alone, so name pointers outlive a task; ReleaseNames drops both. StartTask
// must have sized the table before Admit, which indexes it unchecked.
constexpr uint16_t kTakenBit = 0x8000;
constexpr uint16_t kSizeMask = 0x7FFF;
}  // namespace

bool TaskFiles::StartTask(uint32_t file_count, uint32_t total_blocks) {
  files_.clear();
  files_seen_ = 0;
  blocks_seen_ = 0;
  total_blocks_ = total_blocks;
  if (file_count > total_blocks || file_count > kMaxFiles) {
    files_.shrink_to_fit();
    return false;
  }
  try {
    files_.assign(file_count, Entry{});
  } catch (...) {
    return false;
  }
  return true;
}

const char *TaskFiles::KeepName(std::string_view name) {
  const size_t need = name.size() + 1;
  if (need > kNameChunk || name_bytes_ + need > kMaxNameBytes) return nullptr;
  // A name never spans two chunks: the tail of a chunk too full for it is given up. chunk_used_
  // starts at kNameChunk, so the first name allocates a chunk before back() is called.
  if (chunk_used_ + need > kNameChunk) {
    std::unique_ptr<char[]> chunk(new (std::nothrow) char[kNameChunk]);
    if (!chunk) return nullptr;
    try {
      chunks_.push_back(std::move(chunk));
    } catch (...) {
      return nullptr;
    }
    chunk_used_ = 0;
  }
  char *at = chunks_.back().get() + chunk_used_;
  if (!name.empty()) std::memcpy(at, name.data(), name.size());
  at[name.size()] = '\0';
  chunk_used_ += need;
  name_bytes_ += need;
  return at;
}

TaskFiles::Verdict TaskFiles::Admit(uint32_t file, uint32_t last_block, uint16_t last_length,
                                    std::string_view name) {
  Entry &e = files_[file - 1];
  if (e.name != nullptr) {
    // The taken bit is masked off, or a file with a block already taken would seem to have another
    // name length.
    const bool same = e.last_block == last_block && e.last_length == last_length &&
                      (e.taken_and_size & kSizeMask) == name.size() &&
                      std::memcmp(e.name, name.data(), name.size()) == 0;
    return same ? Verdict::kAgrees : Verdict::kDisagrees;
  }
  // This file's blocks, those of the files seen, and at least one for each
  // file still to come.
  const uint64_t unseen_after = files_.size() - files_seen_ - 1;
  // With 3 files, 10 blocks and none seen, last_block 7 gives 0 + 7 + 1 + 2 = 10 and fits, while 8
  // gives 11. The 64-bit sum keeps a last_block of 0xFFFFFFFF from wrapping to zero.
  if (blocks_seen_ + uint64_t{last_block} + 1 + unseen_after > total_blocks_)
    return Verdict::kOverTotal;
  const char *kept = KeepName(name);
  // No entry or count has changed yet, so the file stays unseen and a later block of it is judged
  // afresh.
  if (kept == nullptr) return Verdict::kNoRoom;
  e.name = kept;
  e.last_block = last_block;
  e.last_length = last_length;
  e.taken_and_size = static_cast<uint16_t>(name.size());
  ++files_seen_;
  blocks_seen_ += uint64_t{last_block} + 1;
  return Verdict::kFirstSight;
}

void TaskFiles::MarkBlockTaken(uint32_t file) {
  if (file >= 1 && file <= files_.size()) files_[file - 1].taken_and_size |= kTakenBit;
}

bool TaskFiles::BlockTaken(uint32_t file) const {
  return file >= 1 && file <= files_.size() && (files_[file - 1].taken_and_size & kTakenBit) != 0;
}

const char *TaskFiles::Name(uint32_t file) const {
  if (file < 1 || file > files_.size()) return nullptr;
  return files_[file - 1].name;
}

std::string_view TaskFiles::NameView(uint32_t file) const {
  if (file < 1 || file > files_.size() || files_[file - 1].name == nullptr) return {};
  const Entry &e = files_[file - 1];
  return std::string_view(e.name, e.taken_and_size & kSizeMask);
}

size_t TaskFiles::MemoryBytes() const {
  return files_.capacity() * sizeof(Entry) + chunks_.size() * kNameChunk;
}

void TaskFiles::ReleaseNames() {
  files_.clear();
  files_.shrink_to_fit();
  files_seen_ = 0;
  blocks_seen_ = 0;
  chunks_.clear();
  chunks_.shrink_to_fit();
  chunk_used_ = kNameChunk;
  name_bytes_ = 0;
}

}  // namespace brelk
