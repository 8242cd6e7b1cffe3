// The real program across lab hosts over more than one sender run: a second
// sender on a busy group and port, and a receiver daemon taking two tasks.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "support/e2e_brelk.h"
#include "support/e2e_tree.h"

namespace brelk::test {
namespace {

TEST(Session, SecondSenderOnTheSameGroupAndPortRefuses) {
  BrelkLab bl(3, 3 * 1024 * 1024);
  ASSERT_TRUE(bl.ok());
  auto rx = bl.StartReceiver(1);
  ASSERT_TRUE(rx);
  auto first = bl.StartSender(0, 1);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->WaitForOutput("{\"event\":\"progress\"", ScaledMs(15000))) << first->Output();

  auto second = bl.StartSender(2, 1);
  ASSERT_TRUE(second);
  int status = -1;
  ASSERT_TRUE(second->Wait(ScaledMs(20000), &status)) << second->Output();
  EXPECT_EQ(status, 6) << second->Output();  // another sender is active
  const auto errors = JsonEvents(second->Output(), "error");
  ASSERT_EQ(errors.size(), 1u) << second->Output();
  EXPECT_NE(errors[0].find("another sender is already active on 235.9.2.9"), std::string::npos)
      << errors[0];
  EXPECT_TRUE(JsonEvents(second->Output(), "begin").empty()) << second->Output();

  // The first sender's task is not disturbed.
  ASSERT_TRUE(first->Wait(ScaledMs(60000), &status)) << first->Output();
  EXPECT_EQ(status, 0) << first->Output();
  ASSERT_TRUE(rx->Wait(ScaledMs(30000), &status)) << rx->Output();
  EXPECT_EQ(status, 0) << rx->Output();
  EXPECT_EQ(DescribeTreeDifference(bl.source(), bl.Received(1)), "");
}

TEST(Session, ReceiverDaemonTakesTwoTasksInARow) {
  BrelkLab bl(3, 256 * 1024);
  ASSERT_TRUE(bl.ok());
  std::shared_ptr<LabProcess> rx[3];
  for (int h = 1; h <= 2; ++h) {
    rx[h] = bl.StartReceiver(h, {});
    ASSERT_TRUE(rx[h]);
  }
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("sender run " + std::to_string(run));
    for (int h = 1; h <= 2; ++h) std::filesystem::remove_all(bl.Received(h));
    auto tx = bl.StartSender(0, 2);
    ASSERT_TRUE(tx);
    int status = -1;
    ASSERT_TRUE(tx->Wait(ScaledMs(60000), &status)) << tx->Output();
    EXPECT_EQ(status, 0) << tx->Output();
    for (int h = 1; h <= 2; ++h) {
      SCOPED_TRACE("receiver host " + std::to_string(h));
      // The daemon's summary of the task comes after its last block is on
      // disk, and counts it ("tasks":run); an earlier one must not end the wait.
      rx[h]->WaitForOutput("\"tasks\":" + std::to_string(run) + ",", ScaledMs(10000));
      const auto ends = JsonEvents(rx[h]->Output(), "end");
      ASSERT_EQ(ends.size(), static_cast<size_t>(run)) << rx[h]->Output();
      EXPECT_EQ(JsonInt(ends.back(), "code"), 0);
      EXPECT_EQ(DescribeTreeDifference(bl.source(), bl.Received(h)), "");
      EXPECT_TRUE(rx[h]->Running()) << rx[h]->Output();
    }
  }
  for (int h = 1; h <= 2; ++h) {
    rx[h]->Kill(SIGINT);
    int rs = -1;
    ASSERT_TRUE(rx[h]->Wait(ScaledMs(10000), &rs)) << rx[h]->Output();
    EXPECT_EQ(rs, 0) << rx[h]->Output();  // stopped between tasks
  }
}

}  // namespace
}  // namespace brelk::test
