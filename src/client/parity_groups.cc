/*
 * Collects parity per group in a map until the group is released whole, with a running total of
 * held blocks that Hold raises and Release and Clear lower.
 */
#include "client/parity_groups.h"

#include <algorithm>

namespace brelk {

bool ParityGroups::HasNumber(uint32_t file, uint32_t first, uint8_t number) const {
  const auto it = groups_.find(Key(file, first));
  return it != groups_.end() &&
         std::find(it->second.numbers.begin(), it->second.numbers.end(), number) !=
             it->second.numbers.end();
}

void ParityGroups::Hold(uint32_t file, uint32_t first, uint8_t number, uint32_t position,
                        Bytes parity) {
  Group &g = groups_[Key(file, first)];
  g.lost_mask |= uint32_t{1} << position;
  g.numbers.push_back(number);
  const size_t at = g.data.size();
  // Zero fill pads parity shorter than BLOCK_SIZE, and longer input is cut, so entry i of numbers
  // matches the bytes at i * BLOCK_SIZE.
  g.data.resize(at + BLOCK_SIZE, 0);
  std::copy_n(parity.begin(), std::min(parity.size(), size_t{BLOCK_SIZE}), g.data.begin() + static_cast<ptrdiff_t>(at));
  ++held_;
}

ParityGroups::Group ParityGroups::Release(uint32_t file, uint32_t first) {
  const auto it = groups_.find(Key(file, first));
  if (it == groups_.end()) return Group{};
  Group g = std::move(it->second);
  groups_.erase(it);
  held_ -= g.numbers.size();
  return g;
}

void ParityGroups::Clear() {
  groups_.clear();
  held_ = 0;
}

}  // namespace brelk
