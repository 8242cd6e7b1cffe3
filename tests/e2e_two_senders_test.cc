// Two senders on one group and port, started at the same moment, again and
// again: each time exactly one sends and the other is refused as "another
// sender is active" (status 6), and the receivers take one task per round.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/e2e_brelk.h"
#include "support/e2e_tree.h"

namespace brelk::test {
namespace {

TEST(TwoSenders, StartedAtOnceOnlyOneSends) {
  constexpr int kRounds = 20;
  constexpr int kFirstReceiver = 2, kReceivers = 2;
  BrelkLab bl(kFirstReceiver + kReceivers, 64 * 1024);
  ASSERT_TRUE(bl.ok());
  std::vector<std::shared_ptr<LabProcess>> rx;
  for (int h = kFirstReceiver; h < kFirstReceiver + kReceivers; ++h) {
    rx.push_back(bl.StartReceiver(h, {}));  // task after task
    ASSERT_TRUE(rx.back());
  }
  int winners[2] = {0, 0};
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto a = bl.StartSender(0, kReceivers);
    auto b = bl.StartSender(1, kReceivers);
    ASSERT_TRUE(a && b);
    int sa = -1, sb = -1;
    ASSERT_TRUE(a->Wait(ScaledMs(60000), &sa)) << a->Output();
    ASSERT_TRUE(b->Wait(ScaledMs(60000), &sb)) << b->Output();
    std::vector<int> statuses = {sa, sb};
    std::sort(statuses.begin(), statuses.end());
    ASSERT_EQ(statuses, (std::vector<int>{0, 6})) << "host 0:\n" << a->Output() << "host 1:\n" << b->Output();
    ++winners[sa == 0 ? 0 : 1];
    // Every receiver finishes this round's task before the next starts.
    for (auto &r : rx)
      ASSERT_TRUE(r->WaitForOutput("\"tasks\":" + std::to_string(round) + ",", ScaledMs(20000))) << r->Output();
  }
  RecordProperty("host0_won", winners[0]);
  RecordProperty("host1_won", winners[1]);
  for (int i = 0; i < kReceivers; ++i) {
    const auto summaries = JsonEvents(rx[i]->Output(), "summary");
    ASSERT_EQ(summaries.size(), static_cast<size_t>(kRounds)) << rx[i]->Output();
    for (const std::string &s : summaries) EXPECT_EQ(JsonInt(s, "exit"), 0) << s;
    EXPECT_EQ(DescribeTreeDifference(bl.source(), bl.Received(kFirstReceiver + i)), "");
    rx[i]->Kill(SIGTERM);
  }
}

}  // namespace
}  // namespace brelk::test
