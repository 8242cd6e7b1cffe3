#include "server/send_pacing.h"

#include <algorithm>

#include "platform/platform.h"

namespace brelk {

namespace {
constexpr uint64_t kNsPerSecond = 1'000'000'000;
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

PassPacing::PassPacing(uint64_t bytes_per_second, uint64_t now_us, uint64_t lead_ns)
    : rate_(bytes_per_second),
      lead_ns_(std::max(lead_ns, kMinSleepNs)),
      bucket_(bytes_per_second, rate_ != 0 ? now_us * 1000 : 0) {}

uint64_t PassPacing::DueUs(uint64_t now_us) {
  if (rate_ == 0) {
    if (since_pause_ < 4) return now_us;
    // The next tick counts from when the previous one was due, so a late
    // wake-up is not carried into the next pause.
    uint64_t end = tick_end_us_ + kTickUs;
    if (!ticking_ || end <= now_us) end = now_us + kTickUs;
    tick_end_us_ = end;
    ticking_ = true;
    since_pause_ = 0;
    return end;
  }
  const uint64_t wait = bucket_.WaitNs(now_us * 1000);
  // A packet due within a wake-up's jitter goes now; the schedule, not the
  // send time, sets when the next one is due, so the average stays exact.
  if (wait < lead_ns_) return now_us;
  return now_us + wait / 1000;
}

bool PassPacing::MustWait(uint64_t now_us) const {
  return rate_ != 0 && bucket_.WaitNs(now_us * 1000) >= lead_ns_;
}

void PassPacing::Sent(uint64_t now_us, size_t n) {
  if (rate_ == 0) {
    ++since_pause_;
    return;
  }
  bucket_.Take(now_us * 1000, n);
}

namespace {
uint64_t LeadNs(uint64_t bytes_per_second, size_t batch_bytes) {
  if (bytes_per_second == 0) return 0;
  // batch_bytes is at most a few hundred KiB, so the product fits.
  return static_cast<uint64_t>(batch_bytes) * kNsPerSecond / bytes_per_second;
}
}  // namespace

SendPacing::SendPacing(Platform &platform, uint64_t bytes_per_second, size_t batch_bytes)
    : platform_(platform),
      pacing_(bytes_per_second, bytes_per_second != 0 ? platform.NowUs() : 0,
              LeadNs(bytes_per_second, batch_bytes)) {}

void SendPacing::BeforePacket(size_t /*n*/, const std::function<bool()> &stopped) {
  if (pacing_.YieldsBeforePacket()) platform_.Yield();
  for (;;) {
    const uint64_t now = platform_.NowUs();
    const uint64_t due = pacing_.DueUs(now);
    if (due <= now) return;
    if (stopped && stopped()) return;
    platform_.SleepUs(static_cast<uint32_t>(std::min<uint64_t>(due - now, kMaxSleepUs)));
  }
}

bool SendPacing::MustWait() const { return pacing_.MustWait(platform_.NowUs()); }

void SendPacing::AfterPacket(size_t n) {
  // Rate 0 counts packets and needs no time.
  pacing_.Sent(pacing_.YieldsBeforePacket() ? 0 : platform_.NowUs(), n);
}

}  // namespace brelk
