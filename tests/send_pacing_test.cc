// The data pass's pacing: the token bucket's schedule, the original pauses
// and their millisecond ticks, and a rate held on a fast fake clock.
#include "server/send_pacing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_platform.h"

namespace brelk {
namespace {

using test::FakePlatform;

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

// The rate-0 rhythm on a logical clock: each packet takes send_us to send,
// each pause wakes up late_us late. The first pauses it asks for, in order.
TEST(PassPacingTest, RateZeroPausesBeforeEveryFifthPacketAndEndsThemOnTicks) {
  struct Case {
    uint64_t send_us;
    uint64_t late_us;
    std::vector<uint64_t> pauses;  // the first three, in microseconds
  };
  const Case cases[] = {
      {0, 0, {1000, 1000, 1000}},
      {100, 0, {1000, 600, 600}},    // four sends take 400 us of the tick
      {100, 50, {1000, 550, 550}},   // a late wake-up is taken from the next tick
      {300, 0, {1000, 1000, 1000}},  // four sends outlast the tick: full pauses
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.send_us << " us per send, " << c.late_us << " us late");
    uint64_t now = 7'000;
    PassPacing pacing(0, now);
    EXPECT_TRUE(pacing.YieldsBeforePacket());
    std::vector<uint64_t> pauses;
    std::string rhythm;
    for (int i = 0; i < 13; ++i) {
      const uint64_t due = pacing.DueUs(now);
      if (due > now) {
        pauses.push_back(due - now);
        rhythm += 'p';
        now = due + c.late_us;
        ASSERT_LE(pacing.DueUs(now), now) << "after its pause the packet goes";
      }
      EXPECT_FALSE(pacing.MustWait(now));
      now += c.send_us;
      pacing.Sent(now, 1638);
      rhythm += '.';
    }
    EXPECT_EQ(rhythm, "....p....p....p.");
    EXPECT_EQ(pauses, c.pauses);
  }
}

TEST(PassPacingTest, SetRateSpacesPacketsAndLetsAPacketWithinJitterGo) {
  const uint64_t start = 1'000;  // us
  PassPacing pacing(1'638'000, start);  // one full packet per millisecond
  EXPECT_FALSE(pacing.YieldsBeforePacket());
  EXPECT_EQ(pacing.DueUs(start), start);
  pacing.Sent(start, 1638);
  struct Ask {
    uint64_t now;
    uint64_t due;
    bool must_wait;
  } asks[] = {
      {start, start + 1000, true},
      {start + 900, start + 1000, true},
      {start + 985, start + 985, false},  // 15 us early: not worth a sleep
      {start + 1200, start + 1200, false},
  };
  for (const Ask &a : asks) {
    SCOPED_TRACE(a.now);
    EXPECT_EQ(pacing.MustWait(a.now), a.must_wait);
    EXPECT_EQ(pacing.DueUs(a.now), a.due);
  }
  // The next packet is due on the schedule, not a millisecond after the
  // late send.
  pacing.Sent(start + 1200, 1638);
  EXPECT_EQ(pacing.DueUs(start + 1200), start + 2000);
}

TEST(PassPacingTest, ABatchingSenderMaySendOneBatchEarlyAndKeepsTheRate) {
  // 1,117-byte packets at 1,117,000 B/s: one per millisecond; a lead of
  // four packets' time lets four go at once after every sleep.
  const uint64_t start = 1'000;
  PassPacing pacing(1'117'000, start, 4'000'000);
  uint64_t now = start;
  std::string rhythm;
  for (int i = 0; i < 12; ++i) {
    const uint64_t due = pacing.DueUs(now);
    if (due > now) {
      rhythm += '|';
      now = due;
    }
    EXPECT_EQ(pacing.DueUs(now), now);
    pacing.Sent(now, 1117);
    rhythm += '.';
  }
  EXPECT_EQ(rhythm, "....|....|....") << "a whole batch per wake-up";
  // The schedule still counts every packet: the third batch goes once eight
  // packets' time has passed.
  EXPECT_EQ(now - start, 8'000u);
  // A sleep that overran by 2 ms: that much is made up, plus the lead.
  now += 6'000;
  int at_once = 0;
  while (pacing.DueUs(now) == now && at_once < 10) {
    pacing.Sent(now, 1117);
    ++at_once;
  }
  EXPECT_EQ(at_once, 2 + 4);
}

// Counts the original pacing's pauses, in order with the packets.
class PauseLog : public FakePlatform {
 public:
  void Yield() override { log += 'y'; }
  void SleepUs(uint32_t) override { log += 's'; }
  std::string log;
};

TEST(SendPacingTest, RateZeroKeepsTheOriginalPauses) {
  PauseLog platform;
  SendPacing pacing(platform, 0);
  for (int i = 0; i < 13; ++i) {
    pacing.BeforePacket(1638, nullptr);
    platform.log += '.';
    pacing.AfterPacket(i % 2 == 0 ? 1638 : 542);
  }
  // A yield before every packet, a pause before the 5th, 9th and 13th.
  EXPECT_EQ(platform.log, "y.y.y.y.ys.y.y.y.ys.y.y.y.ys.");
}

// A clock that moves only when told: each sleep lasts what was asked plus a
// late wake-up, each packet costs a fixed sending time.
class ManualClock : public FakePlatform {
 public:
  explicit ManualClock(uint64_t late_us) : late_us_(late_us) {}
  uint64_t NowUs() override { return now_us; }
  void SleepUs(uint32_t us) override {
    pauses.push_back(us);
    now_us += us + late_us_;
  }
  void Yield() override {}
  uint64_t now_us = 1'000'000;
  std::vector<uint32_t> pauses;

 private:
  uint64_t late_us_;
};

TEST(SendPacingTest, RateZeroPausesEndOnMillisecondTicks) {
  struct Case {
    uint64_t send_us;     // sending time of one packet
    uint64_t late_us;     // how late every sleep wakes up
    double ms_per_four;   // expected time per four packets
  };
  const Case cases[] = {
      {0, 0, 1.0},      // nothing but the pauses
      {60, 60, 1.0},    // sending and late wake-ups fit in the tick
      {300, 0, 2.2},    // four sends outlast a tick: a full pause follows
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.send_us);
    ManualClock platform(c.late_us);
      SendPacing pacing(platform, 0);
    const uint64_t start = platform.now_us;
    const int packets = 4000;
    for (int i = 0; i < packets; ++i) {
      pacing.BeforePacket(1638, nullptr);
      platform.now_us += c.send_us;
      pacing.AfterPacket(1638);
    }
    ASSERT_EQ(platform.pauses.size(), static_cast<size_t>(packets / 4 - 1));
    for (uint32_t us : platform.pauses) EXPECT_LE(us, 1000u);
    if (c.send_us * 4 >= 1000) {
      for (uint32_t us : platform.pauses) EXPECT_EQ(us, 1000u);
    }
    const double per_four_ms = static_cast<double>(platform.now_us - start) / 1000.0 / (packets / 4);
    EXPECT_NEAR(per_four_ms, c.ms_per_four, 0.01);
  }
}

TEST(SendPacingTest, HoldsTheRateOnTheClock) {
  FakePlatform platform;
  // Slow enough that a sleep's real overshoot stays within one burst.
  platform.SetClockSpeed(2);
  const uint64_t rate = 1'638'000;  // 1000 full packets per second
  SendPacing pacing(platform, rate);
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
  SendPacing pacing(platform, 1);  // one byte per second: the next packet is 1638 s away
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
