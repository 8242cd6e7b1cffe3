// The data pass's pacing: the token bucket's schedule, the original pauses,
// and a rate held on a fast fake clock.
#include "server/send_pacing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_platform.h"

namespace brelk {
namespace {

using test::FakePlatform;
using test::ScopedPlatform;

constexpr uint64_t kMs = 1'000'000;  // ns

TEST(TokenBucketTest, SchedulesPacketsAtTheRate) {
  struct Case {
    uint64_t rate;
    size_t bytes;
    uint64_t gap_ns;
  };
  const Case cases[] = {
      {1'000'000, 1000, 1 * kMs},       // 1 MB/s: one 1000-byte packet per ms
      {80'000'000, 1638, 20'475},       // 80 MB/s, full data packets
      {3, 1, 333'333'333},              // slow rates keep their fraction
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rate);
    TokenBucket bucket(c.rate, 5 * kMs);
    EXPECT_EQ(bucket.WaitNs(5 * kMs), 0u);
    bucket.Take(5 * kMs, c.bytes);
    EXPECT_EQ(bucket.WaitNs(5 * kMs), c.gap_ns);
    EXPECT_EQ(bucket.WaitNs(5 * kMs + c.gap_ns), 0u);
  }
}

TEST(TokenBucketTest, LateSenderCatchesUpByOneBurstOnly) {
  // 1 MB/s, 1000-byte packets: one per ms. After 10 ms of silence the sender
  // may send a burst's worth at once (2 ms = 2 packets, plus the one due),
  // then it is back on schedule.
  TokenBucket bucket(1'000'000, 0);
  bucket.Take(0, 1000);
  const uint64_t now = 11 * kMs;
  int sent = 0;
  while (bucket.WaitNs(now) == 0 && sent < 100) {
    bucket.Take(now, 1000);
    ++sent;
  }
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(bucket.WaitNs(now), 1 * kMs);
}

TEST(TokenBucketTest, OversleepingDoesNotLowerTheAverageRate) {
  // Every pause lasts 60 us longer than asked, as a timer's slack does; the
  // catch-up keeps the average at the rate.
  const uint64_t rate = 40'000'000;
  TokenBucket bucket(rate, 0);
  uint64_t now = 0;
  const int packets = 10'000;
  for (int i = 0; i < packets; ++i) {
    const uint64_t wait = bucket.WaitNs(now);
    if (wait > 0) now += wait + 60'000;
    bucket.Take(now, 1638);
  }
  const double ideal = 1e9 * packets * 1638.0 / rate;
  EXPECT_GE(static_cast<double>(now), ideal - 2.0 * kMs);
  EXPECT_LE(static_cast<double>(now), ideal * 1.01);
}

// Counts the original pacing's pauses, in order with the packets.
class PauseLog : public FakePlatform {
 public:
  void Yield() override { log += 'y'; }
  void SleepMs(uint32_t ms) override { log += "s" + std::to_string(ms); }
  std::string log;
};

TEST(SendPacingTest, RateZeroKeepsTheOriginalPauses) {
  PauseLog platform;
  ScopedPlatform use(&platform);
  SendPacing pacing(0);
  for (int i = 0; i < 13; ++i) {
    pacing.BeforePacket(1638, nullptr);
    platform.log += '.';
    pacing.AfterPacket(i % 2 == 0 ? 1638 : 542);
  }
  // A yield before every packet, 1 ms before the 5th, 9th and 13th.
  EXPECT_EQ(platform.log, "y.y.y.y.ys1.y.y.y.ys1.y.y.y.ys1.");
}

TEST(SendPacingTest, HoldsTheRateOnTheClock) {
  FakePlatform platform;
  // Slow enough that a sleep's real overshoot stays within one burst.
  platform.SetClockSpeed(2);
  ScopedPlatform use(&platform);
  const uint64_t rate = 1'638'000;  // 1000 full packets per second
  SendPacing pacing(rate);
  const uint64_t start = platform.NowUs();
  for (int i = 0; i < 300; ++i) {
    pacing.BeforePacket(1638, nullptr);
    pacing.AfterPacket(1638);
  }
  const double elapsed_ms = static_cast<double>(platform.NowUs() - start) / 1000.0;
  // 299 gaps of 1 ms; never faster than the rate allows (less one burst),
  // and not grossly slower.
  EXPECT_GE(elapsed_ms, 299.0 - 2.0);
  EXPECT_LE(elapsed_ms, 299.0 * 1.5);
}

TEST(SendPacingTest, StopEndsALongWait) {
  FakePlatform platform;
  ScopedPlatform use(&platform);
  SendPacing pacing(1);  // one byte per second: the next packet is 1638 s away
  pacing.BeforePacket(1638, nullptr);
  pacing.AfterPacket(1638);
  const uint64_t start = platform.NowUs();
  int asked = 0;
  pacing.BeforePacket(1638, [&asked] { return ++asked >= 3; });
  EXPECT_EQ(asked, 3);
  EXPECT_LT(platform.NowUs() - start, 1'000'000u);
}

}  // namespace
}  // namespace brelk
