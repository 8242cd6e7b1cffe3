// A master's requests and their repetition (see repair_requests.h).
#include "client/repair_requests.h"

#include <algorithm>

namespace brelk {

uint32_t RepairRequests::SetWindow(uint32_t blocks) {
  const uint32_t w = std::clamp<uint32_t>(blocks, 1, kMaxWindow);
  window_ = w;
  return w;
}

void RepairRequests::StartTask() {
  armed_ = false;
  reacks_ = 0;
}

void RepairRequests::Reset() {
  position_ = LostBlock{1, 0};
  requested_ = LostBlock{0, 0};
}

void RepairRequests::Aim(const LostBlockLedger &ledger, uint32_t file_count) {
  LostBlock first;
  if (ledger.First(&first))
    position_ = first;
  else
    AimAtEnd(file_count);
}

bool RepairRequests::OpenWindow(uint32_t file_count) {
  // AimAtEnd() puts the position at file_count + 1, which ends here with requested_ unchanged.
  if (position_.file > file_count) return false;
  requested_ = position_;
  return true;
}

bool RepairRequests::Advance(const LostBlockLedger &ledger) {
  LostBlock next;
  if (!ledger.NextAfter(requested_.file, requested_.block, &next)) return false;
  requested_ = position_ = next;
  return true;
}

void RepairRequests::Sent(uint64_t now_ms) {
  last_ack_ms_ = now_ms;
  armed_ = true;
}

bool RepairRequests::Reack() {
  // Calls 1 to 400 return true. Call 401 disarms, and ReackDue() gives kNever until Sent() arms it
  // again.
  if (++reacks_ > kMaxReacks) {
    armed_ = false;
    return false;
  }
  return true;
}

void RepairRequests::Filled(uint32_t file, uint32_t block, uint64_t now_ms) {
  if (!armed_ || file != position_.file || block != position_.block) return;
  const uint64_t sample = now_ms - last_ack_ms_;
  // Holds eight times the smoothed round trip, so each sample weighs one eighth. From the initial
  // 80 (10 ms), a 50 ms sample gives 80 - 10 + 50 = 120, or 15 ms.
  round_trip_x8_ = round_trip_x8_ - round_trip_x8_ / 8 +
                   static_cast<uint32_t>(std::min<uint64_t>(sample, kReackMaxMs));
}

uint32_t RepairRequests::IntervalMs() const {
  const uint32_t rtt = round_trip_x8_ / 8;
  // A 10 ms round trip gives 3 * 10 + 5 = 35 ms; from 82 ms on the upper limit holds.
  return std::clamp<uint32_t>(3 * rtt + kReackMinMs, kReackMinMs, kReackMaxMs);
}

}  // namespace brelk
