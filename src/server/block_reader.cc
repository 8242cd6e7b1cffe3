/*
 * Serves blocks from a buffer that holds one aligned run of the file and refills it when a block
 * outside that run is asked for.
 */
#include "server/block_reader.h"

#include <algorithm>
#include <cstring>

#include "protocol/packets.h"

namespace brelk {

BlockReader::BlockReader() : run_(static_cast<size_t>(kRunBlocks) * BLOCK_SIZE) {}

void BlockReader::Reset(File *file) {
  file_ = file;
  loaded_ = false;
}

int64_t BlockReader::Read(uint32_t b, uint8_t *out) {
  if (file_ == nullptr) return -1;
  // Block 130 gives 130 - 2 = 128, the start of its run.
  const uint32_t first = b - b % kRunBlocks;
  if (!loaded_ || first != first_) {
    // Cleared first because a failed read may have overwritten part of run_; the next call then
    // reads again.
    loaded_ = false;
    const int64_t got = file_->ReadAt(static_cast<uint64_t>(first) * BLOCK_SIZE, run_.data(), run_.size());
    if (got < 0) return -1;
    got_ = static_cast<uint64_t>(got);
    first_ = first;
    loaded_ = true;
  }
  const uint64_t offset = static_cast<uint64_t>(b - first_) * BLOCK_SIZE;
  if (got_ <= offset) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(BLOCK_SIZE, got_ - offset));
  std::memcpy(out, run_.data() + offset, n);
  return static_cast<int64_t>(n);
}

}  // namespace brelk
