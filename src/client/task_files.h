// TaskFiles: what a receiver knows of the files of the task in force, fixed
// by the first block of each file that it accepts.
//
// Contract:
// - StartTask(file_count, total_blocks) begins a task: false (and the task
//   is malformed) when it announces more files than blocks, since every
//   file has at least one block, or more than kMaxFiles files.
// - Admit(...) is given every usable block. The first block of a file index
//   fixes that file's last block number, last-block length and name; a later
//   block that disagrees is kDisagrees (to be dropped). A first sight whose
//   blocks, added to those of the files already seen plus one block for
//   every file not yet seen, exceed the announced total is kOverTotal. A
//   name that does not fit the name store is kNoRoom.
// - Name(file) is the one kept text of the file's name, or nullptr before
//   its first sight. Names stay at their address until ReleaseNames (the
//   host may read a WM_TRANS_FILE late), across tasks; the store holds at
//   most kMaxNameBytes of them.
// - Memory: 16 bytes per announced file plus the names, at most
//   kMaxFiles * 16 + kMaxNameBytes + one chunk. Not thread-safe.
#ifndef BRELK_CLIENT_TASK_FILES_H_
#define BRELK_CLIENT_TASK_FILES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace brelk {

class TaskFiles {
 public:
  static constexpr uint32_t kMaxFiles = 1u << 20;
  static constexpr size_t kMaxNameBytes = size_t{48} << 20;
  static constexpr size_t kNameChunk = size_t{256} << 10;

  bool StartTask(uint32_t file_count, uint32_t total_blocks);
  enum class Verdict { kFirstSight, kAgrees, kDisagrees, kOverTotal, kNoRoom };
  // REQUIRES: 1 <= file <= the task's file count; name shorter than kNameChunk.
  Verdict Admit(uint32_t file, uint32_t last_block, uint16_t last_length, std::string_view name);
  // A block of the file was taken for writing in this task.
  void MarkBlockTaken(uint32_t file);
  bool BlockTaken(uint32_t file) const;
  const char *Name(uint32_t file) const;
  // The kept name with its length; empty before the file's first sight.
  std::string_view NameView(uint32_t file) const;
  uint32_t FilesSeen() const { return files_seen_; }
  size_t NameBytes() const { return name_bytes_; }
  // Bytes held: the table and the name chunks.
  size_t MemoryBytes() const;
  void ReleaseNames();

 private:
  struct Entry {
    const char *name = nullptr;  // nullptr until the file's first sight
    uint32_t last_block = 0;
    uint16_t last_length = 0;
    uint16_t taken_and_size = 0;  // bit 15: a block was taken; bits 0-14: name length
  };
  static_assert(sizeof(void *) != 8 || sizeof(Entry) == 16);
  const char *KeepName(std::string_view name);

  std::vector<Entry> files_;
  uint32_t total_blocks_ = 0;
  uint32_t files_seen_ = 0;
  uint64_t blocks_seen_ = 0;  // the block counts of the files seen
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunk_used_ = kNameChunk;
  size_t name_bytes_ = 0;
};

}  // namespace brelk

#endif  // BRELK_CLIENT_TASK_FILES_H_
