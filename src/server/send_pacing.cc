#include "server/send_pacing.h"

#include <algorithm>

#include "platform/platform.h"

namespace brelk {

namespace {
constexpr uint64_t kNsPerSecond = 1'000'000'000;
// Pauses shorter than this are not worth a sleep: the scheduler's wake-up
// is coarser than that.
constexpr uint64_t kMinSleepNs = 20'000;
// The original pacing's pause.
constexpr uint64_t kTickUs = 1'000;
}  // namespace

TokenBucket::TokenBucket(uint64_t bytes_per_second, uint64_t now_ns)
    : rate_(std::max<uint64_t>(bytes_per_second, 1)), next_ns_(now_ns) {}

uint64_t TokenBucket::WaitNs(uint64_t now_ns) const {
  return next_ns_ > now_ns ? next_ns_ - now_ns : 0;
}

void TokenBucket::Take(uint64_t now_ns, size_t n) {
  // A sender that is more than a burst behind its schedule gives up the rest
  // of its lead rather than flooding the receivers.
  const uint64_t floor = now_ns > kBurstNs ? now_ns - kBurstNs : 0;
  const uint64_t base = std::max(next_ns_, floor);
  // n is at most a datagram, so n * 1e9 cannot overflow.
  next_ns_ = base + static_cast<uint64_t>(n) * kNsPerSecond / rate_;
}

SendPacing::SendPacing(Platform &platform, uint64_t bytes_per_second)
    : platform_(platform),
      rate_(bytes_per_second),
      bucket_(bytes_per_second, rate_ != 0 ? NowNs() : 0) {}

uint64_t SendPacing::NowNs() const { return platform_.NowUs() * 1000; }

void SendPacing::BeforePacket(size_t /*n*/, const std::function<bool()> &stopped) {
  Platform *p = &platform_;
  if (rate_ == 0) {
    p->Yield();
    if (pause_ == 4) {
      PauseOneTick();
      pause_ = 0;
    }
    return;
  }
  for (;;) {
    const uint64_t wait = bucket_.WaitNs(NowNs());
    // A packet due within a wake-up's jitter goes now; the schedule, not the
    // send time, sets when the next one is due, so the average stays exact.
    if (wait < kMinSleepNs) return;
    if (stopped && stopped()) return;
    p->SleepUs(static_cast<uint32_t>(std::min<uint64_t>(wait / 1000, kMaxSleepUs)));
  }
}

void SendPacing::PauseOneTick() {
  Platform *p = &platform_;
  const uint64_t now = p->NowUs();
  uint64_t end = tick_end_us_ + kTickUs;
  if (!ticking_ || end <= now) end = now + kTickUs;
  p->SleepUs(static_cast<uint32_t>(end - now));
  // The next tick counts from when this one was due, so a late wake-up is
  // not carried into the next pause.
  tick_end_us_ = end;
  ticking_ = true;
}

bool SendPacing::MustWait() const {
  return rate_ != 0 && bucket_.WaitNs(NowNs()) >= kMinSleepNs;
}

void SendPacing::AfterPacket(size_t n) {
  if (rate_ == 0) {
    ++pause_;
    return;
  }
  bucket_.Take(NowNs(), n);
}

}  // namespace brelk
