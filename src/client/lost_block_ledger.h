// LostBlockLedger: what one receiver knows to be missing of its task, and
// the rules that fill it from the gaps of the first pass.
//
// Contract:
// - Holds (file, block) pairs as ranges (RangeLedger), so a gap costs a few
//   tree steps whatever its length: the receive loop expands each gap the
//   moment it notices it, with no queue and no thread in between (a gap of
//   300,000 blocks is one range, added in well under a microsecond).
// - A refused add or take (the range cap) marks the ledger Full() for the
//   rest of its task; its owner then ends the task as malformed, so a refused
//   add never passes for a complete task.
// - StartTask() empties it for a new task and clears Full().
// - Not thread-safe: one thread (the receive thread, or whoever drives the
//   receiver's protocol) owns it; the teardown clears it once that thread
//   has ended.
#ifndef BRELK_CLIENT_LOST_BLOCK_LEDGER_H_
#define BRELK_CLIENT_LOST_BLOCK_LEDGER_H_

#include <cstddef>
#include <cstdint>

#include "client/range_ledger.h"

// One gap noticed in the first pass: the block seen before (prev_*) and the
// block that revealed the gap; total is a file's last block number.
struct GapRecord {
  uint32_t prev_file, prev_block, prev_total;
  uint32_t file, block, total;
};

namespace brelk {

class LostBlockLedger {
 public:
  explicit LostBlockLedger(size_t max_ranges = RangeLedger::kDefaultMaxRanges)
      : ranges_(max_ranges) {}

  // Empties the ledger for a new task.
  void StartTask();
  // Adds the blocks a gap leaves missing: within one file the blocks between
  // the two; across files the rest of the previous file, block 0 of every
  // file in between and the head of the new one; nothing for a step back.
  void AddGap(const GapRecord &gap);
  // Blocks first..last of one file (nothing when last < first).
  void AddBlocks(uint32_t file, uint32_t first, uint32_t last);
  void Add(uint32_t file, uint32_t block) { AddBlocks(file, block, block); }
  // Block 0 of files first..last (nothing when last < first).
  void AddFileHeads(uint32_t first, uint32_t last);
  // True when the pair was held; it is then removed.
  bool Take(uint32_t file, uint32_t block);
  // The smallest pair (file, then block); false when empty.
  bool First(LostBlock *out) const { return ranges_.First(out); }
  // The smallest pair after (file, block), if any.
  bool NextAfter(uint32_t file, uint32_t block, LostBlock *out) const {
    return ranges_.NextAfter(file, block, out);
  }
  // The number of blocks held (at most UINT32_MAX is reported).
  uint32_t Count() const;
  bool Empty() const { return ranges_.Count() == 0; }
  bool Full() const { return full_; }
  void Clear() { ranges_.Clear(); }
  const RangeLedger &ranges() const { return ranges_; }

 private:
  void Note(RangeLedger::Result r) {
    if (r == RangeLedger::Result::kFull) full_ = true;
  }
  RangeLedger ranges_;
  bool full_ = false;
};

}  // namespace brelk

#endif  // BRELK_CLIENT_LOST_BLOCK_LEDGER_H_
