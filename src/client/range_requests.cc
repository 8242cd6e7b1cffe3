// A master's range requests and their pipeline (see range_requests.h).
#include "client/range_requests.h"

#include <algorithm>

namespace brelk {

void RangeRequests::Start() {
  pending_.clear();
  outstanding_ = 0;
  frontier_ = LostBlock{0, 0};
  sampling_ = false;
  reasks_ = 0;
  armed_ = false;
}

size_t RangeRequests::Build(const LostBlockLedger &ledger, bool restart, uint64_t now_ms,
                            uint8_t *out, const uint32_t *token) {
  uint64_t blocks = 0;
  const size_t n = ledger.ranges().Collect(restart ? LostBlock{0, 0} : frontier_, spans_.data(),
                                           spans_.size(), kMaxRequestBlocks, &blocks);
  if (n == 0) {
    // Nothing to ask for now: the time-out is put off, not left due.
    last_event_ms_ = now_ms;
    return 0;
  }
  if (restart) {
    pending_.clear();
    outstanding_ = 0;
  }
  pending_.insert(pending_.end(), spans_.begin(), spans_.begin() + static_cast<std::ptrdiff_t>(n));
  outstanding_ += blocks;
  const BlockSpan &last = spans_[n - 1];
  const uint64_t next = Key(last.file, last.first_block) + last.count;
  frontier_ = LostBlock{static_cast<uint32_t>(next >> 32), static_cast<uint32_t>(next)};
  armed_ = true;
  last_event_ms_ = now_ms;
  if (restart) {
    sent_ms_ = now_ms;
    sampling_ = true;
  }
  return EncodeRanges(out, restart ? RANGES_RESTART : 0, ++sequence_, spans_.data(), n, token);
}

void RangeRequests::Arrived(uint32_t file, uint32_t block, uint64_t now_ms) {
  const uint64_t at = Key(file, block);
  bool passed = false;
  while (!pending_.empty()) {
    BlockSpan &s = pending_.front();
    const uint64_t first = Key(s.file, s.first_block);
    if (at < first) break;
    passed = true;
    const uint64_t through = at - first + 1;
    if (through >= s.count) {
      outstanding_ -= s.count;
      pending_.pop_front();
      continue;
    }
    s.first_block += static_cast<uint32_t>(through);
    s.count -= static_cast<uint32_t>(through);
    outstanding_ -= through;
    break;
  }
  if (!passed) return;
  last_event_ms_ = now_ms;
  reasks_ = 0;
  if (sampling_) {
    sampling_ = false;
    const uint32_t sample = static_cast<uint32_t>(std::min<uint64_t>(now_ms - sent_ms_, kMaxIntervalMs));
    // The first sample replaces the assumed round trip outright: on a LAN it
    // is far below the 10 ms assumed, which would take a score of samples,
    // one per turn, to forget.
    round_trip_x8_ = sampled_ ? round_trip_x8_ - round_trip_x8_ / 8 + sample : 8 * sample;
    sampled_ = true;
  }
}

bool RangeRequests::Reask() {
  if (++reasks_ > kMaxReasks) {
    armed_ = false;
    return false;
  }
  return true;
}

uint32_t RangeRequests::IntervalMs() const {
  const uint32_t rtt = round_trip_x8_ / 8;
  return std::clamp<uint32_t>(3 * rtt + kMinIntervalMs, kMinIntervalMs, kMaxIntervalMs);
}

}  // namespace brelk
