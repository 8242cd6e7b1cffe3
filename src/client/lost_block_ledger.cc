// The lost-block ledger's rules over its ranges (see lost_block_ledger.h).
#include "client/lost_block_ledger.h"

#include <algorithm>

namespace brelk {

// Turns gaps into range adds and keeps one sticky flag, which a refused add or take sets and which
// only a new task resets.
void LostBlockLedger::StartTask() {
  ranges_.Clear();
  full_ = false;
}

void LostBlockLedger::AddBlocks(uint32_t file, uint32_t first, uint32_t last) {
  Note(ranges_.AddBlocks(file, first, last));
}

void LostBlockLedger::AddFileHeads(uint32_t first, uint32_t last) {
  Note(ranges_.AddFileHeads(first, last));
}

bool LostBlockLedger::Take(uint32_t file, uint32_t block) {
  switch (ranges_.TakeBlock(file, block)) {
    case RangeLedger::Take::kTaken:
      return true;
    case RangeLedger::Take::kFull:
      // The block was held but stays in the ledger, because removing it would need one range too
      // many.
      full_ = true;
      return false;
    case RangeLedger::Take::kAbsent:
      break;
  }
  return false;
}

uint32_t LostBlockLedger::Count() const {
  return static_cast<uint32_t>(std::min<uint64_t>(ranges_.Count(), UINT32_MAX));
}

void LostBlockLedger::AddGap(const GapRecord &g) {
  if (g.file == g.prev_file) {
    // The 64-bit 1 keeps prev_block + 1 from wrapping at UINT32_MAX.
    if (g.block > g.prev_block + uint64_t{1}) AddBlocks(g.file, g.prev_block + 1, g.block - 1);
    return;
  }
  if (g.file < g.prev_file) return;
  if (g.prev_file != 0 && g.prev_block < g.prev_total)
    AddBlocks(g.prev_file, g.prev_block + 1, g.prev_total);
  // The files in between by their block 0 only, then the head of the new
  // file.
  if (g.block > 0) {
    // Block 0 of the new file is missing too. From block 5 of 7 in file 2 to block 3 of file 4,
    // this adds 2:6-7, heads 3-4 and 4:1-2.
    AddFileHeads(g.prev_file + 1, g.file);
    AddBlocks(g.file, 1, g.block - 1);
  } else if (g.file > g.prev_file + 1) {
    AddFileHeads(g.prev_file + 1, g.file - 1);
  }
}

}  // namespace brelk
