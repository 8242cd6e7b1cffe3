// The real program across lab hosts: one sender, three receivers, random loss
// on the receivers' links. Every tree that arrives must be byte-identical.
#include <gtest/gtest.h>

#include <string>

#include "support/e2e_brelk.h"
#include "support/e2e_tree.h"

namespace brelk::test {
namespace {

constexpr int kReceivers = 3;
constexpr uint64_t kTreeBytes = 600 * 1024;

// Loss in percent on every receiver, and the receivers' repair window (1 is
// the original one request per round trip; more keeps several in flight).
struct LossCase {
  int loss;
  int window;
};

class LossOnEveryReceiver : public ::testing::TestWithParam<LossCase> {};

// The sender exits 0 listing no failed receiver, and every receiver exits 0
// with a byte-identical tree.
void ExpectEveryoneComplete(BrelkLab &bl, LabProcess &tx, std::shared_ptr<LabProcess> *rx) {
  int status = -1;
  ASSERT_TRUE(tx.Wait(ScaledMs(90000), &status)) << tx.Output();
  EXPECT_EQ(status, 0) << tx.Output();
  const auto summary = JsonEvents(tx.Output(), "summary");
  ASSERT_EQ(summary.size(), 1u) << tx.Output();
  EXPECT_EQ(JsonInt(summary[0], "receivers"), kReceivers);
  EXPECT_NE(summary[0].find("\"failed\":[]"), std::string::npos) << summary[0];

  for (int h = 1; h <= kReceivers; ++h) {
    SCOPED_TRACE("receiver host " + std::to_string(h));
    int rs = -1;
    ASSERT_TRUE(rx[h]->Wait(ScaledMs(30000), &rs)) << rx[h]->Output();
    EXPECT_EQ(rs, 0) << rx[h]->Output();
    const auto end = JsonEvents(rx[h]->Output(), "end");
    ASSERT_EQ(end.size(), 1u) << rx[h]->Output();
    EXPECT_EQ(JsonInt(end[0], "code"), 0);
    EXPECT_EQ(DescribeTreeDifference(bl.source(), bl.Received(h)), "");
  }
}

TEST_P(LossOnEveryReceiver, AllTreesIdenticalAndEveryoneExitsZero) {
  const int loss = GetParam().loss;
  const int window = GetParam().window;
  BrelkLab bl(1 + kReceivers, kTreeBytes);
  ASSERT_TRUE(bl.ok());
  std::shared_ptr<LabProcess> rx[kReceivers + 1];
  for (int h = 1; h <= kReceivers; ++h) {
    // The announcement is spared, so that every receiver takes the task up
    // on time: taking it up late is LostTaskAnnouncement's case.
    ASSERT_TRUE(bl.lab().SetLoss(h, loss, Lab::TaskCopies::kSpared));
    rx[h] = bl.StartReceiver(h, {"--once", "--repair-window", std::to_string(window)});
    ASSERT_TRUE(rx[h]);
  }
  auto tx = bl.StartSender(0, kReceivers);
  ASSERT_TRUE(tx);
  ExpectEveryoneComplete(bl, *tx, rx);
}

INSTANTIATE_TEST_SUITE_P(Percent, LossOnEveryReceiver,
                         ::testing::Values(LossCase{0, 1}, LossCase{1, 1}, LossCase{5, 1},
                                           LossCase{20, 1}, LossCase{5, 16}, LossCase{20, 16}),
                         [](const auto &info) {
                           return std::to_string(info.param.loss) + "_window" +
                                  std::to_string(info.param.window);
                         });

// One receiver loses every copy of the task announcement sent to the group,
// and 5% of everything else, as the others do: it asks the sender for the
// task once it hears the task's packets, takes it up late, gets what passed
// before through the repair, and completes with the others.
TEST(LostTaskAnnouncement, TheReceiverAsksForTheTaskAndCompletes) {
  constexpr int kLate = 2;
  BrelkLab bl(1 + kReceivers, kTreeBytes);
  ASSERT_TRUE(bl.ok());
  std::shared_ptr<LabProcess> rx[kReceivers + 1];
  for (int h = 1; h <= kReceivers; ++h) {
    ASSERT_TRUE(bl.lab().SetLoss(
        h, 5, h == kLate ? Lab::TaskCopies::kLostWhenSentToAGroup : Lab::TaskCopies::kSpared));
    rx[h] = bl.StartReceiver(h, {"--once"});
    ASSERT_TRUE(rx[h]);
  }
  auto tx = bl.StartSender(0, kReceivers);
  ASSERT_TRUE(tx);
  ExpectEveryoneComplete(bl, *tx, rx);
}

// Past the loss limit (30% of the task's blocks) a receiver gets no master
// turn: the sender lists it with code 1 and says so in its exit status, while
// the others still complete.
TEST(LossOnOneReceiver, FortyPercentIsListedAndTheOthersComplete) {
  BrelkLab bl(1 + kReceivers, kTreeBytes);
  ASSERT_TRUE(bl.ok());
  constexpr int kLossy = 3;
  std::shared_ptr<LabProcess> rx[kReceivers + 1];
  for (int h = 1; h <= kReceivers; ++h) {
    if (h == kLossy) {
      ASSERT_TRUE(bl.lab().SetLoss(h, 40, Lab::TaskCopies::kSpared));
    }
    rx[h] = bl.StartReceiver(h);
    ASSERT_TRUE(rx[h]);
  }
  auto tx = bl.StartSender(0, kReceivers);
  ASSERT_TRUE(tx);
  int status = -1;
  ASSERT_TRUE(tx->Wait(ScaledMs(90000), &status)) << tx->Output();
  EXPECT_EQ(status, 4) << tx->Output();  // receivers failed
  const auto summary = JsonEvents(tx->Output(), "summary");
  ASSERT_EQ(summary.size(), 1u) << tx->Output();
  const std::string lossy = "{\"address\":\"" + bl.lab().host(kLossy).address() + "\",\"code\":1,";
  EXPECT_NE(summary[0].find(lossy), std::string::npos) << summary[0];
  for (int h = 1; h <= kReceivers; ++h) {
    if (h == kLossy) continue;
    SCOPED_TRACE("receiver host " + std::to_string(h));
    EXPECT_EQ(summary[0].find(bl.lab().host(h).address()), std::string::npos) << summary[0];
    int rs = -1;
    ASSERT_TRUE(rx[h]->Wait(ScaledMs(30000), &rs)) << rx[h]->Output();
    EXPECT_EQ(rs, 0) << rx[h]->Output();
    EXPECT_EQ(DescribeTreeDifference(bl.source(), bl.Received(h)), "");
  }
}

}  // namespace
}  // namespace brelk::test
