// The real receiver at its defaults keeps what senders send inside its
// receive folder: no target, a Z: target and a special-folder target land below
// --dir, the folder is made when missing, and a drive nobody mapped is
// refused.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "support/e2e_brelk.h"
#include "support/e2e_tree.h"

namespace brelk::test {
namespace {

// Sends source() with the target options and waits for the receiver's
// summary of that task (its n-th).
void SendAndWait(BrelkLab &bl, LabProcess &rx, const std::vector<std::string> &target, size_t n) {
  auto tx = bl.StartSenderTo(0, 1, target);
  ASSERT_TRUE(tx);
  int status = -1;
  ASSERT_TRUE(tx->Wait(ScaledMs(60000), &status)) << tx->Output();
  EXPECT_EQ(status, 0) << tx->Output();
  // The daemon's summary of task n counts it ("tasks":n); an earlier
  // summary's text must not end the wait.
  rx.WaitForOutput("\"tasks\":" + std::to_string(n) + ",", ScaledMs(10000));
  const auto summaries = JsonEvents(rx.Output(), "summary");
  ASSERT_EQ(summaries.size(), n) << rx.Output();
  EXPECT_EQ(JsonInt(summaries.back(), "exit"), 0) << rx.Output();
}

TEST(Confine, AReceiverWithOnlyADirKeepsZAndTheDesktopBelowIt) {
  BrelkLab bl(2, 200 * 1024);
  ASSERT_TRUE(bl.ok());
  const std::string dir = bl.work() + "/rx";
  auto rx = bl.StartPlainReceiver(1, {"--dir", dir});
  ASSERT_TRUE(rx);
  const auto listening = JsonEvents(rx->Output(), "listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_NE(listening[0].find("\"folder\":\"" + dir + "\""), std::string::npos) << listening[0];
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  // No target: the receive folder itself.
  SendAndWait(bl, *rx, {}, 1);
  EXPECT_EQ(DescribeTreeDifference(bl.source(), dir + "/sample"), "");
  SendAndWait(bl, *rx, {"--target", "/srv/in"}, 2);
  EXPECT_EQ(DescribeTreeDifference(bl.source(), dir + "/srv/in/sample"), "");
  // Folder id 0 is the desktop: without --allow-desktop it is the receive
  // folder's, not a user's.
  SendAndWait(bl, *rx, {"--folder", "0"}, 3);
  EXPECT_EQ(DescribeTreeDifference(bl.source(), dir + "/Desktop/sample"), "");

  // D: is mapped nowhere: refused at the start, and the daemon's summary of
  // that task has no figures of the one before.
  auto tx = bl.StartSenderTo(0, 1, {"--target", "D:\\in"});
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Wait(ScaledMs(60000))) << tx->Output();
  rx->WaitForOutput("\"tasks\":4,", ScaledMs(10000));
  const auto summaries = JsonEvents(rx->Output(), "summary");
  ASSERT_EQ(summaries.size(), 4u) << rx->Output();
  EXPECT_EQ(JsonInt(summaries[3], "code"), 1002) << summaries[3];
  EXPECT_EQ(JsonInt(summaries[3], "exit"), 10) << summaries[3];
  EXPECT_EQ(JsonInt(summaries[3], "blocks"), 0) << summaries[3];
  EXPECT_FALSE(std::filesystem::exists(dir + "/in"));

  rx->Kill(SIGINT);
  int status = -1;
  ASSERT_TRUE(rx->Wait(ScaledMs(10000), &status)) << rx->Output();
  EXPECT_EQ(status, 0) << rx->Output();
  const auto stopped = JsonEvents(rx->Output(), "stopped");
  ASSERT_EQ(stopped.size(), 1u) << rx->Output();
  EXPECT_EQ(JsonInt(stopped[0], "tasks"), 4);
  EXPECT_EQ(JsonInt(stopped[0], "failed_tasks"), 1);
}

}  // namespace
}  // namespace brelk::test
