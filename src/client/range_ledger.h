// RangeLedger: the set of (file, block) pairs a receiver knows to be missing,
// held as ranges, ordered by file and then block.
//
// Contract:
// - Blocks other than 0 are held as ranges inside one file; the block 0s are
//   held as ranges of files, so "block 0 of every file from a to b" is one
//   range however many files it spans. Touching ranges are merged.
// - Every operation takes time logarithmic in the number of ranges held (an
//   add that swallows k ranges costs k more steps, and removes them for good);
//   Count() is kept as the set changes, never recomputed.
// - At most max_ranges ranges are ever held. An add that could need more, or
//   a take that would split a range while the cap is reached, changes nothing
//   and reports kFull; the caller ends its task.
// - Not thread-safe: the owner holds its own lock around each call.
#ifndef BRELK_CLIENT_RANGE_LEDGER_H_
#define BRELK_CLIENT_RANGE_LEDGER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "protocol/extension.h"

// One missing block: a file index and a block number.
struct LostBlock {
  uint32_t file = 0;
  uint32_t block = 0;
  bool operator==(const LostBlock &) const = default;
};

namespace brelk {

// An ordered set of 64-bit values as disjoint, non-touching inclusive ranges.
class IntervalSet {
 public:
  // Inserts first..last (first <= last); returns how many values were new.
  uint64_t Add(uint64_t first, uint64_t last);
  // True when Add(first, last) would hold one range more than now.
  bool AddMakesRange(uint64_t first, uint64_t last) const;
  enum class Removal { kAbsent, kRemoved, kNeedsSplit };
  // kNeedsSplit (and nothing changed) when v lies inside a range and
  // may_split is false.
  Removal Remove(uint64_t v, bool may_split);
  bool First(uint64_t *v) const;
  // The smallest value above v.
  bool NextAfter(uint64_t v, uint64_t *next) const;
  uint64_t Count() const { return count_; }
  size_t Ranges() const { return ranges_.size(); }
  void Clear();
  const std::map<uint64_t, uint64_t> &ranges() const { return ranges_; }

 private:
  std::map<uint64_t, uint64_t> ranges_;  // first -> last
  uint64_t count_ = 0;
};

// One range of missing blocks as the ledger holds it: blocks first_block..
// last_block of one file (first_file == last_file), or block 0 of files
// first_file..last_file (first_block == last_block == 0).
struct LostRange {
  uint32_t first_file, last_file, first_block, last_block;
  bool operator==(const LostRange &) const = default;
};

class RangeLedger {
 public:
  // About 65 bytes of memory per range (a tree node); the default cap
  // (1,572,864 ranges) keeps the ledger within about 100 MiB and holds a
  // task of a million files with a million gaps.
  static constexpr size_t kDefaultMaxRanges = size_t{3} << 19;
  explicit RangeLedger(size_t max_ranges = kDefaultMaxRanges) : max_ranges_(max_ranges) {}

  enum class Result { kOk, kFull };
  // Blocks first..last of file; nothing when last < first.
  Result AddBlocks(uint32_t file, uint32_t first, uint32_t last);
  // Block 0 of files first..last; nothing when last < first.
  Result AddFileHeads(uint32_t first, uint32_t last);
  Result Add(uint32_t file, uint32_t block) { return AddBlocks(file, block, block); }
  enum class Take { kAbsent, kTaken, kFull };
  Take TakeBlock(uint32_t file, uint32_t block);
  // The smallest pair held; false when the ledger is empty.
  bool First(LostBlock *out) const;
  // The smallest pair held above (file, block).
  bool NextAfter(uint32_t file, uint32_t block, LostBlock *out) const;
  uint64_t Count() const { return blocks_.Count() + heads_.Count(); }
  size_t RangeCount() const { return blocks_.Ranges() + heads_.Ranges(); }
  size_t MaxRanges() const { return max_ranges_; }
  void Clear();
  // The pairs held from `from` on, in order, as spans of one file each (a
  // block 0 is a span of its own): at most max_spans spans and max_blocks
  // blocks, the last span cut to fit. Writes them to out and returns how
  // many; *blocks is their sum. Costs a tree search and one step per span.
  size_t Collect(LostBlock from, BlockSpan *out, size_t max_spans, uint64_t max_blocks,
                 uint64_t *blocks) const;
  // Every range, the file heads first, each kind in order.
  std::vector<LostRange> Ranges() const;
  // The structure's own rules: ranges ordered, disjoint and not touching,
  // block ranges inside one file and above block 0, the count their sum.
  bool Consistent() const;

 private:
  static uint64_t Key(uint32_t file, uint32_t block) { return (uint64_t{file} << 32) | block; }
  size_t max_ranges_;
  IntervalSet blocks_;  // keys (file << 32 | block), block >= 1
  IntervalSet heads_;   // file indexes whose block 0 is missing
};

}  // namespace brelk

#endif  // BRELK_CLIENT_RANGE_LEDGER_H_
