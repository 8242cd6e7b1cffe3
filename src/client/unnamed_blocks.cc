// The held first-pass blocks that wait for their names (a ring of copies).
#include "client/unnamed_blocks.h"

#include <algorithm>

namespace brelk {

// The free slot lies count_ places past the oldest, modulo the ring: with first_ 62 and count_ 3
// it is 65 % 64 = 1. A refused datagram leaves the ring unchanged.
bool UnnamedBlocks::Hold(Bytes d, const SockAddr &from) {
  if (count_ == kMaxBlocks || d.size() > COMPACT_MAX_DATAGRAM) return false;
  if (!entries_) entries_ = std::make_unique<std::array<Entry, kMaxBlocks>>();
  Entry &e = (*entries_)[(first_ + count_) % kMaxBlocks];
  e.from = from;
  e.size = d.size();
  std::copy(d.begin(), d.end(), e.bytes.begin());
  ++count_;
  return true;
}

Bytes UnnamedBlocks::Front() const {
  const Entry &e = (*entries_)[first_];
  return Bytes(e.bytes.data(), e.size);
}

const SockAddr &UnnamedBlocks::FrontFrom() const { return (*entries_)[first_].from; }

// Needs Holding(): count_ is unsigned and would wrap below zero.
void UnnamedBlocks::PopFront() {
  first_ = (first_ + 1) % kMaxBlocks;
  --count_;
}

}  // namespace brelk
