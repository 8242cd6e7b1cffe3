// Reads a source file's blocks for the data pass in runs of kRunBlocks, so
// the pass makes one read per run instead of one per block. The bytes a
// block gets are those a read of that block alone would give: a file that
// is shorter than its block count says gives short or empty blocks.
//
// Contract: one reader per send thread; Reset before each file. The reader
// does not own the file.
#ifndef BRELK_SERVER_BLOCK_READER_H_
#define BRELK_SERVER_BLOCK_READER_H_

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace brelk {

class BlockReader {
 public:
  static constexpr uint32_t kRunBlocks = 64;

  BlockReader();
  // Starts on another file (nullptr: none); nothing read is kept.
  void Reset(File *file);
  // Copies block b (at most BLOCK_SIZE bytes) to out and returns its
  // length, or -1 when the file cannot be read.
  int64_t Read(uint32_t b, uint8_t *out);

 private:
  File *file_ = nullptr;
  std::vector<uint8_t> run_;
  bool loaded_ = false;
  uint32_t first_ = 0;  // the first block in run_
  uint64_t got_ = 0;    // bytes in run_
};

}  // namespace brelk

#endif  // BRELK_SERVER_BLOCK_READER_H_
