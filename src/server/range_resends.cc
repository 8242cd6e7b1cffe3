// The master's ranges and their pace (see range_resends.h).
#include "server/range_resends.h"

#include <algorithm>

namespace brelk {

uint64_t RangeResends::Cost() const { return block_bytes_ * 1000; }

void RangeResends::Clear() {
  queue_.clear();
  queued_ = 0;
}

uint64_t RangeResends::Accept(Bytes d, const RangesHeader &h, uint32_t file_count,
                              uint32_t total_blocks, uint64_t now, BlockSpan *first) {
  if ((h.flags & RANGES_RESTART) != 0) Clear();
  if (queue_.empty()) {
    // An idle queue earns its pace as a bucket does, up to the burst; the
    // first block goes at once in any case.
    Earn(now);
    credit_ = std::max(credit_, Cost());
  }
  uint64_t added = 0;
  bool have_first = false;
  for (size_t i = 0; i < h.count && queued_ < kMaxQueuedBlocks; ++i) {
    BlockSpan s = RangeEntry(d, i);
    // No file of the task holds more blocks than the task itself.
    if (s.file == 0 || s.file > file_count || s.count == 0 || s.first_block >= total_blocks)
      continue;
    const uint64_t room = std::min<uint64_t>(total_blocks - s.first_block, kMaxQueuedBlocks - queued_);
    s.count = static_cast<uint32_t>(std::min<uint64_t>(s.count, room));
    if (!have_first) {
      *first = s;
      have_first = true;
    }
    queue_.push_back(s);
    queued_ += s.count;
    added += s.count;
  }
  return added;
}

size_t RangeResends::Take(uint64_t now, BlockSpan *out) {
  if (queue_.empty()) return 0;
  Earn(now);
  size_t n = 0;
  while (n < kMaxPerCall && credit_ >= Cost() && !queue_.empty()) {
    BlockSpan &s = queue_.front();
    out[n++] = BlockSpan{s.file, s.first_block, 1};
    credit_ -= Cost();
    --queued_;
    if (--s.count == 0) {
      queue_.pop_front();
    } else {
      ++s.first_block;
    }
  }
  return n;
}

void RangeResends::Earn(uint64_t now) {
  if (now <= last_ms_) return;
  const uint64_t cap = std::max(kBurstMs * rate_, Cost());
  credit_ = std::min(cap, credit_ + std::min<uint64_t>(now - last_ms_, kBurstMs) * rate_);
  last_ms_ = now;
}

uint64_t RangeResends::deadline() const {
  if (queue_.empty()) return UINT64_MAX;
  if (credit_ >= Cost()) return last_ms_;
  return last_ms_ + (Cost() - credit_ + rate_ - 1) / rate_;
}

}  // namespace brelk
