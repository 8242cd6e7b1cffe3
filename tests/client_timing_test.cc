// The receiver's timings on a logical clock, without sockets or threads: the
// heartbeat watch (1004 about 16 s after the last heartbeat), the master's
// requests and their repetition, and the one end of a task.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/liveness_watch.h"
#include "client/repair_requests.h"
#include "client/receiver_outcome.h"

namespace brelk::test {
namespace {

// What the watch did at which time, as a script: "A@0" alive, "R2@8000"
// second retry, "L@12000" lost, "E@12100" the 1004 to the host.
std::vector<std::string> RunWatch(const std::vector<uint64_t> &heartbeats, uint64_t until) {
  LivenessWatch watch;
  watch.Start(0);
  std::vector<std::string> out;
  uint64_t last_look = 0;
  bool first = true;
  for (uint64_t now = watch.NextDeadline(); now <= until; now = watch.NextDeadline()) {
    // Nothing happens before the deadline.
    if (now > 0) {
      EXPECT_EQ(watch.Step(now - 1, true), LivenessWatch::Verdict::kNone);
    }
    bool seen = false;
    for (uint64_t h : heartbeats) seen |= (first || h > last_look) && h <= now;
    const bool look = watch.LookDue();
    int retry = 0;
    switch (watch.Step(now, seen, &retry)) {
      case LivenessWatch::Verdict::kAlive: out.push_back("A@" + std::to_string(now)); break;
      case LivenessWatch::Verdict::kRetry:
        out.push_back("R" + std::to_string(retry) + "@" + std::to_string(now));
        break;
      case LivenessWatch::Verdict::kLost: out.push_back("L@" + std::to_string(now)); break;
      case LivenessWatch::Verdict::kReportLost: out.push_back("E@" + std::to_string(now)); break;
      case LivenessWatch::Verdict::kNone: out.push_back("?@" + std::to_string(now)); break;
    }
    if (look) last_look = now, first = false;
  }
  return out;
}

TEST(LivenessWatch, LooksRetriesAndTheLostSender) {
  using S = std::vector<std::string>;
  struct Case {
    const char *what;
    std::vector<uint64_t> heartbeats;
    uint64_t until;
    S expected;
  } cases[] = {
      {"never a heartbeat: four empty looks", {}, 60000,
       {"R1@0", "R2@4000", "R3@8000", "L@12000", "E@12100"}},
      {"silent right after a heartbeat: about 16 s", {0}, 60000,
       {"A@0", "R1@4000", "R2@8000", "R3@12000", "L@16000", "E@16100"}},
      {"every 5 s: never lost",
       {0, 5000, 10000, 15000, 20000, 25000, 30000, 35000, 40000, 45000, 50000, 55000}, 52000,
       {"A@0", "R1@4000", "A@8000", "A@12000", "A@16000", "A@20000", "R1@24000", "A@28000",
        "A@32000", "A@36000", "A@40000", "R1@44000", "A@48000", "A@52000"}},
      {"three misses and then a heartbeat: kept", {0, 15000}, 20000,
       {"A@0", "R1@4000", "R2@8000", "R3@12000", "A@16000", "R1@20000"}},
      {"heartbeats stop after 20 s", {0, 5000, 10000, 15000, 20000}, 60000,
       {"A@0", "R1@4000", "A@8000", "A@12000", "A@16000", "A@20000", "R1@24000", "R2@28000",
        "R3@32000", "L@36000", "E@36100"}},
  };
  for (const Case &k : cases) EXPECT_EQ(RunWatch(k.heartbeats, k.until), k.expected) << k.what;
}

TEST(LivenessWatch, StoppedOrIdleItDoesNothing) {
  LivenessWatch watch;
  EXPECT_EQ(watch.NextDeadline(), LivenessWatch::kNever);
  EXPECT_EQ(watch.Step(100000, false), LivenessWatch::Verdict::kNone);
  watch.Start(1000);
  EXPECT_EQ(watch.NextDeadline(), 1000u);
  EXPECT_TRUE(watch.LookDue());
  EXPECT_EQ(watch.Step(1000, true), LivenessWatch::Verdict::kAlive);
  EXPECT_EQ(watch.NextDeadline(), 5000u);
  watch.Stop();
  EXPECT_EQ(watch.NextDeadline(), LivenessWatch::kNever);
  EXPECT_EQ(watch.Step(100000, false), LivenessWatch::Verdict::kNone);
  // After the report the watch is idle: one 1004, never a second.
  watch.Start(0);
  for (int i = 0; i < 4; ++i) watch.Step(watch.NextDeadline(), false);
  EXPECT_FALSE(watch.LookDue());
  EXPECT_EQ(watch.Step(watch.NextDeadline(), false), LivenessWatch::Verdict::kReportLost);
  EXPECT_EQ(watch.NextDeadline(), LivenessWatch::kNever);
}

// The interval before a master asks again, after round-trip samples (ms
// from an acknowledgement to the resend that fills it).
TEST(RepairRequests, AskingAgainFollowsTheRoundTrip) {
  struct Case {
    const char *what;
    std::vector<uint64_t> samples;
    uint32_t interval;
  } cases[] = {
      {"no sample: 10 ms assumed", {}, 35},
      {"one slow answer, cut at 250 ms", {1000}, 125},
      {"a fast network", std::vector<uint64_t>(60, 0), RepairRequests::kReackMinMs},
      {"a slow one", std::vector<uint64_t>(60, 200), RepairRequests::kReackMaxMs},
      {"steady 20 ms", std::vector<uint64_t>(60, 20), 3 * 20 + 5},
  };
  for (const Case &k : cases) {
    RepairRequests r;
    LostBlockLedger ledger;
    ledger.Add(1, 4);
    r.Aim(ledger, 1);
    uint64_t now = 1000;
    for (uint64_t sample : k.samples) {
      r.Sent(now);
      r.Filled(1, 5, now + 1);  // not the block asked for: no sample
      r.Filled(1, 4, now + sample);
      now += 1000;
    }
    EXPECT_EQ(r.IntervalMs(), k.interval) << k.what;
    r.Sent(now);
    EXPECT_EQ(r.ReackDue(), now + k.interval) << k.what;
  }
}

TEST(RepairRequests, AsksAgainUntilTheSenderSeemsGone) {
  RepairRequests r;
  EXPECT_EQ(r.ReackDue(), RepairRequests::kNever);  // nothing asked yet
  r.Sent(0);
  uint64_t now = 0;
  int reacks = 0;
  // Nothing answers: the master asks again at each deadline, kMaxReacks
  // times, then leaves the end to the heartbeat watch.
  while (r.ReackDue() != RepairRequests::kNever && reacks < 1000) {
    now = r.ReackDue();
    if (!r.Reack()) break;
    r.Sent(now);
    ++reacks;
  }
  EXPECT_EQ(reacks, RepairRequests::kMaxReacks);
  // It gives up at the next deadline, 35 ms apart with no round trip known.
  EXPECT_EQ(now, uint64_t{RepairRequests::kMaxReacks + 1} * 35);
  EXPECT_EQ(r.ReackDue(), RepairRequests::kNever);
  // An answer (a resend, an appointment) starts the count afresh.
  r.ResetReacks();
  r.Sent(now);
  EXPECT_TRUE(r.Reack());
  // A new task asks nothing until it sends.
  r.StartTask();
  EXPECT_EQ(r.ReackDue(), RepairRequests::kNever);
}

TEST(RepairRequests, TheWindowWalksTheLedger) {
  RepairRequests r;
  EXPECT_EQ(r.SetWindow(0), 1u);
  EXPECT_EQ(r.SetWindow(1000), RepairRequests::kMaxWindow);
  EXPECT_EQ(r.SetWindow(3), 3u);
  LostBlockLedger ledger;
  for (auto [f, b] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 7}, {4, 5}, {1, 3}, {2, 0}})
    ledger.Add(f, b);
  r.Aim(ledger, 4);
  EXPECT_EQ(r.Position(), (LostBlock{1, 3}));
  ASSERT_TRUE(r.OpenWindow(4));
  std::vector<LostBlock> asked = {r.Position()};
  for (uint32_t i = 1; i < r.Window(); ++i) {
    ASSERT_TRUE(r.Advance(ledger));
    asked.push_back(r.Position());
  }
  EXPECT_EQ(asked, (std::vector<LostBlock>{{1, 3}, {1, 7}, {2, 0}}));
  // (1, 3) arrives: one more request, then nothing is left to ask for.
  ASSERT_TRUE(ledger.Take(1, 3));
  ASSERT_TRUE(r.Advance(ledger));
  EXPECT_EQ(r.Position(), (LostBlock{4, 5}));
  EXPECT_FALSE(r.Advance(ledger));
  // Nothing missing: the position tells the sender so, and opens no window.
  r.AimAtEnd(4);
  EXPECT_EQ(r.Position(), (LostBlock{5, 0}));
  EXPECT_FALSE(r.OpenWindow(4));
}

// A task's events in order ('F' fail with a code, 'R' record a code, 'N'
// the normal end, 'B' a new task, 'O' a new receive session) and the ends
// told: one per task, with the first failure's code.
TEST(ReceiverOutcome, TheEndIsToldOnceWithTheFirstFailure) {
  using End = ReceiverOutcome::End;
  struct Event {
    char what;
    uint32_t code;
  };
  struct Case {
    const char *what;
    std::vector<Event> events;
    std::vector<End> told;
  } cases[] = {
      {"complete", {{'N', 0}}, {{0, 1}}},
      {"complete, the writer ends twice", {{'N', 0}, {'N', 0}}, {{0, 1}}},
      {"a write failure, then the end of the task", {{'F', 1001}, {'N', 0}}, {{1001, 0}}},
      {"three failed directories and a file", {{'F', 1001}, {'F', 1001}, {'F', 1007}, {'N', 0}},
       {{1001, 0}}},
      {"failed, then the sender is lost", {{'F', 112}, {'F', 1004}}, {{112, 0}}},
      {"a recorded timeout tells at the end", {{'R', 1460}, {'N', 0}}, {{1460, 0}}},
      {"a recorded code is the settled one", {{'R', 1460}, {'F', 1001}}, {{1460, 0}}},
      {"the sender lost before the end", {{'F', 1004}, {'N', 0}}, {{1004, 0}}},
      {"a new task tells again", {{'F', 1008}, {'B', 0}, {'N', 0}}, {{1008, 0}, {0, 1}}},
      {"a new session tells the same end", {{'N', 0}, {'O', 0}, {'N', 0}}, {{0, 1}, {0, 1}}},
  };
  for (const Case &k : cases) {
    ReceiverOutcome outcome;
    std::vector<End> told;
    for (const Event &e : k.events) {
      End end;
      switch (e.what) {
        case 'F':
          if (outcome.Fail(e.code, &end)) told.push_back(end);
          break;
        case 'R':
          outcome.Record(e.code);
          break;
        case 'N':
          if (outcome.Finish(&end)) told.push_back(end);
          break;
        case 'B':
          outcome.Begin();
          break;
        case 'O':
          outcome.Reopen();
          break;
      }
    }
    EXPECT_EQ(told, k.told) << k.what;
  }
}

}  // namespace
}  // namespace brelk::test
