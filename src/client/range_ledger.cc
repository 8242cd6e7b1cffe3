// The lost-block ledger's ranges (see range_ledger.h).
#include "client/range_ledger.h"

#include <algorithm>
#include <iterator>

namespace brelk {

// Stores missing blocks as inclusive ranges in ordered maps, merged so that no two overlap or
// touch. File heads (block 0) sit in one set keyed by file number, all other blocks in a second
// keyed by file and block together, so a run of missing heads costs one range. Adds and takes test
// the shared range cap before changing anything, so a refusal leaves both sets as they were. The
// reading methods First, NextAfter and Collect merge the two sets back into (file, block) order.
uint64_t IntervalSet::Add(uint64_t first, uint64_t last) {
  uint64_t lo = first, hi = last, present = 0;
  auto it = ranges_.upper_bound(first);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    // prev starts at or below first: it overlaps or touches when it reaches
    // first - 1 (tested without wrapping at 0).
    if (prev->second >= first || prev->second + 1 == first) {
      if (prev->second >= first) present += std::min(prev->second, last) - first + 1;
      lo = prev->first;
      hi = std::max(hi, prev->second);
      // The old node must go before the merged range is inserted, since both can have the same key
      // and an insert would then do nothing.
      it = ranges_.erase(prev);
    }
  }
  // Ranges that start inside first..last or right after it.
  while (it != ranges_.end() && (it->first <= last || it->first - 1 == last)) {
    // Only real overlap counts as present. With 3-5 and 8-9 held, adding 5-7 finds one value
    // present, absorbs 8-9 by touch alone, stores 3-9 and returns 2.
    if (it->first <= last) present += std::min(it->second, last) - it->first + 1;
    hi = std::max(hi, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace_hint(it, lo, hi);
  const uint64_t added = (last - first + 1) - present;
  count_ += added;
  return added;
}

// Tells whether Add of the same span would leave one more range than before. It uses the same
// overlap and touch tests as Add, and the two must stay in step or the cap is checked against a
// wrong number.
bool IntervalSet::AddMakesRange(uint64_t first, uint64_t last) const {
  auto it = ranges_.upper_bound(first);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= first || prev->second + 1 == first) return false;
  }
  return it == ranges_.end() || (it->first > last && it->first - 1 != last);
}

IntervalSet::Removal IntervalSet::Remove(uint64_t v, bool may_split) {
  auto it = ranges_.upper_bound(v);
  if (it == ranges_.begin()) return Removal::kAbsent;
  --it;
  if (it->second < v) return Removal::kAbsent;
  const uint64_t lo = it->first, hi = it->second;
  if (lo < v && v < hi) {
    // Nothing has been changed yet, so the value is still held when the caller gets this answer.
    if (!may_split) return Removal::kNeedsSplit;
    // Taking 5 out of 3-8 shortens this node to 3-4 and adds 6-8, the one case in which a removal
    // adds a range.
    it->second = v - 1;
    ranges_.emplace_hint(std::next(it), v + 1, hi);
  } else if (lo == v && hi == v) {
    ranges_.erase(it);
  } else if (lo == v) {
    // The node is kept and re-keyed: no allocation on the common take of a
    // range's first block.
    auto node = ranges_.extract(it);
    // v + 1 is at most hi, as the single-value range was handled above, so the order of the keys
    // is kept.
    node.key() = v + 1;
    ranges_.insert(std::move(node));
  } else {
    it->second = v - 1;
  }
  --count_;
  return Removal::kRemoved;
}

bool IntervalSet::First(uint64_t *v) const {
  if (ranges_.empty()) return false;
  *v = ranges_.begin()->first;
  return true;
}

bool IntervalSet::NextAfter(uint64_t v, uint64_t *next) const {
  auto it = ranges_.upper_bound(v);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    // v need not be held itself: any range that covers v + 1 and starts at or below v gives v + 1.
    if (prev->second > v) {
      *next = v + 1;
      return true;
    }
  }
  if (it == ranges_.end()) return false;
  *next = it->first;
  return true;
}

void IntervalSet::Clear() {
  ranges_.clear();
  count_ = 0;
}

RangeLedger::Result RangeLedger::AddBlocks(uint32_t file, uint32_t first, uint32_t last) {
  if (last < first) return Result::kOk;
  const bool head = first == 0;
  // Block keys start at 1, which also keeps files apart: (f, UINT32_MAX) and (f + 1, 1) differ by
  // two, so Add never joins ranges of two files.
  const uint32_t from = head ? 1 : first;
  // False for block 0 alone, where from is 1 and last is 0.
  const bool body = last >= from;
  size_t more = 0;
  if (head && heads_.AddMakesRange(file, file)) ++more;
  if (body && blocks_.AddMakesRange(Key(file, from), Key(file, last))) ++more;
  // Both parts are counted before either is added, so the call is all or nothing. With a cap of 10
  // and 9 ranges held, a new head range plus a new block range is refused whole.
  if (RangeCount() + more > max_ranges_) return Result::kFull;
  if (head) heads_.Add(file, file);
  if (body) blocks_.Add(Key(file, from), Key(file, last));
  return Result::kOk;
}

RangeLedger::Result RangeLedger::AddFileHeads(uint32_t first, uint32_t last) {
  if (last < first) return Result::kOk;
  if (heads_.AddMakesRange(first, last) && RangeCount() + 1 > max_ranges_) return Result::kFull;
  heads_.Add(first, last);
  return Result::kOk;
}

RangeLedger::Take RangeLedger::TakeBlock(uint32_t file, uint32_t block) {
  IntervalSet &set = block == 0 ? heads_ : blocks_;
  const uint64_t v = block == 0 ? file : Key(file, block);
  // A split needs a free range, so at the cap only blocks at either end of a range can still be
  // taken.
  switch (set.Remove(v, RangeCount() < max_ranges_)) {
    case IntervalSet::Removal::kAbsent:
      return Take::kAbsent;
    case IntervalSet::Removal::kRemoved:
      return Take::kTaken;
    case IntervalSet::Removal::kNeedsSplit:
      break;
  }
  return Take::kFull;
}

namespace {

// The smaller of a file head (h, 0) and a block key (file << 32 | block,
// block >= 1).
bool Smaller(bool have_head, uint64_t head, bool have_key, uint64_t key, LostBlock *out) {
  if (!have_head && !have_key) return false;
  // On a tie in the file number the head wins, because block 0 comes before every stored block of
  // that file.
  if (have_head && (!have_key || head <= (key >> 32))) {
    *out = LostBlock{static_cast<uint32_t>(head), 0};
  } else {
    *out = LostBlock{static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key)};
  }
  return true;
}

}  // namespace

bool RangeLedger::First(LostBlock *out) const {
  uint64_t head = 0, key = 0;
  const bool have_head = heads_.First(&head);
  const bool have_key = blocks_.First(&key);
  return Smaller(have_head, head, have_key, key, out);
}

bool RangeLedger::NextAfter(uint32_t file, uint32_t block, LostBlock *out) const {
  // Block 0 of a file comes after (file, block) only for a later file.
  uint64_t head = 0, key = 0;
  const bool have_head = heads_.NextAfter(file, &head);
  // For block 0 the key lies just below (file, 1), so block 1 of the same file can be the answer.
  const bool have_key = blocks_.NextAfter(Key(file, block), &key);
  return Smaller(have_head, head, have_key, key, out);
}

// Lists held blocks from `from` onward as spans, walking one cursor through each set and emitting
// the smaller each time. It stops at max_spans or max_blocks, whichever comes first, and returns
// the number of spans; *blocks gets their total.
size_t RangeLedger::Collect(LostBlock from, BlockSpan *out, size_t max_spans, uint64_t max_blocks,
                            uint64_t *blocks) const {
  *blocks = 0;
  // Block 0 of file f is at or after `from` when f > from.file, or f is
  // from.file and from.block is 0; block keys compare as they are.
  const uint64_t head_from = uint64_t{from.file} + (from.block == 0 ? 0 : 1);
  const auto &heads = heads_.ranges();
  const auto &keys = blocks_.ranges();
  auto h = heads.upper_bound(head_from);
  // upper_bound skips a range that starts at or before the starting point, so step back when that
  // range still reaches it; the max below then cuts off its earlier part.
  if (h != heads.begin() && std::prev(h)->second >= head_from) --h;
  uint64_t head = h == heads.end() ? 0 : std::max(h->first, head_from);
  const uint64_t key_from = Key(from.file, from.block);
  auto k = keys.upper_bound(key_from);
  if (k != keys.begin() && std::prev(k)->second >= key_from) --k;
  uint64_t key = k == keys.end() ? 0 : std::max(k->first, key_from);
  size_t n = 0;
  while (n < max_spans && *blocks < max_blocks) {
    const bool have_head = h != heads.end();
    const bool have_key = k != keys.end();
    if (!have_head && !have_key) break;
    if (have_head && (!have_key || head <= (key >> 32))) {
      // Each head is a span of its own, as neighbouring heads belong to different files. A file
      // missing blocks 0-9 gives a span of 1 at block 0, then one of 9 at block 1.
      out[n++] = BlockSpan{static_cast<uint32_t>(head), 0, 1};
      *blocks += 1;
      if (head < h->second) {
        ++head;
      } else if (++h != heads.end()) {
        head = h->first;
      }
      continue;
    }
    // The last span is trimmed to the budget: with blocks 1-100 held and 30 left to give, it
    // covers 1-30. A block range stays within one file, so the length fits 32 bits.
    const uint64_t take = std::min(k->second - key + 1, max_blocks - *blocks);
    out[n++] = BlockSpan{static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key),
                         static_cast<uint32_t>(take)};
    *blocks += take;
    if (key + take <= k->second) {
      key += take;
    } else if (++k != keys.end()) {
      key = k->first;
    }
  }
  return n;
}

void RangeLedger::Clear() {
  heads_.Clear();
  blocks_.Clear();
}

// The result is not in (file, block) order: all head ranges come first, each possibly over several
// files with both blocks 0, then the block ranges.
std::vector<LostRange> RangeLedger::Ranges() const {
  std::vector<LostRange> out;
  out.reserve(RangeCount());
  for (const auto &[first, last] : heads_.ranges())
    out.push_back(LostRange{static_cast<uint32_t>(first), static_cast<uint32_t>(last), 0, 0});
  for (const auto &[first, last] : blocks_.ranges())
    out.push_back(LostRange{static_cast<uint32_t>(first >> 32), static_cast<uint32_t>(last >> 32),
                            static_cast<uint32_t>(first), static_cast<uint32_t>(last)});
  return out;
}

namespace {

bool Ordered(const IntervalSet &set) {
  uint64_t sum = 0;
  bool have_prev = false;
  uint64_t prev_last = 0;
  for (const auto &[first, last] : set.ranges()) {
    if (last < first) return false;
    // Touching ranges fail too, not just overlapping ones, since Add would have merged them.
    if (have_prev && first <= prev_last + 1) return false;
    sum += last - first + 1;
    prev_last = last;
    have_prev = true;
  }
  // Checks the running count that Add and Remove adjust against a full recount.
  return sum == set.Count();
}

}  // namespace

bool RangeLedger::Consistent() const {
  if (!Ordered(heads_) || !Ordered(blocks_) || RangeCount() > max_ranges_) return false;
  for (const auto &[first, last] : heads_.ranges())
    if (last > UINT32_MAX) return false;
  // A block range must stay within one file and must not start at block 0, which belongs to the
  // heads.
  for (const auto &[first, last] : blocks_.ranges())
    if ((first >> 32) != (last >> 32) || static_cast<uint32_t>(first) == 0) return false;
  return true;
}

}  // namespace brelk
