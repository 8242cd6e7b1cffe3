// Hostile traffic on the lab segment: while the real program copies a tree
// to three receivers, a fourth host floods the group, the receivers' data
// ports and the sender's reply port with forged and random datagrams
// (tests/programs/hostile_peer.cc). Afterwards it replays the task it
// captured to a receiver that is still listening. Every tree must arrive
// byte-identical, nothing may land outside the target, and no process may
// crash.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_brelk.h"
#include "support/e2e_tree.h"

namespace brelk::test {
namespace {

namespace fs = std::filesystem;

constexpr int kReceivers = 3;
constexpr int kAttacker = kReceivers + 1;
constexpr int kListening = kReceivers;  // receives task after task
constexpr uint64_t kTreeBytes = 1536 * 1024;
// Some loss, so that the repair phase (master turns, resends) runs while
// the flood goes on.
constexpr int kLossPercent = 5;

// Names the forged packets try to create, anywhere under dir.
std::vector<std::string> ForgedNamesUnder(const fs::path &dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "escaped.txt" || name == "evil_dir" || name == "forged.bin")
      found.push_back(it->path().string());
  }
  return found;
}

TEST(HostileLab, ForgedTrafficAndAReplayedTaskLeaveEveryTreeIntact) {
  BrelkLab bl(1 + kReceivers + 1, kTreeBytes);
  ASSERT_TRUE(bl.ok());
  const std::string peer = Lab::ProgramPath("hostile_peer");
  const fs::path work = fs::path(bl.source()).parent_path().parent_path();
  const std::string capture = (work / "task.capture").string();

  std::shared_ptr<LabProcess> rx[kReceivers + 1];
  for (int h = 1; h <= kReceivers; ++h) {
    ASSERT_TRUE(bl.lab().SetLoss(h, kLossPercent));
    rx[h] = h == kListening ? bl.StartReceiver(h, {}) : bl.StartReceiver(h);
    ASSERT_TRUE(rx[h]);
  }
  auto spy = bl.lab().Spawn(kAttacker, {peer, "capture", "235.9.2.9", "27001", capture,
                                        std::to_string(ScaledMs(20000))});
  ASSERT_TRUE(spy);
  ASSERT_TRUE(spy->WaitForOutput("capturing", ScaledMs(5000))) << spy->Output();

  auto tx = bl.StartSender(0, kReceivers);
  ASSERT_TRUE(tx);
  // The flood starts once the task is out, so every receiver has pinned its
  // sender (before that, see SECURITY.md).
  int spy_status = -1;
  ASSERT_TRUE(spy->Wait(ScaledMs(20000), &spy_status)) << spy->Output();
  ASSERT_EQ(spy_status, 0) << spy->Output();
  std::vector<std::string> flood = {peer, "flood", "235.9.2.9", "27001", "3000", "7",
                                    bl.lab().host(0).address()};
  for (int h = 1; h <= kReceivers; ++h) flood.push_back(bl.lab().host(h).address());
  auto attacker = bl.lab().Spawn(kAttacker, flood);
  ASSERT_TRUE(attacker);
  ASSERT_TRUE(tx->Running()) << "the transfer ended before the flood began:\n" << tx->Output();

  int status = -1;
  ASSERT_TRUE(tx->Wait(ScaledMs(90000), &status)) << tx->Output();
  EXPECT_EQ(status, 0) << tx->Output();
  ASSERT_TRUE(attacker->Wait(ScaledMs(30000), &status)) << attacker->Output();
  EXPECT_EQ(status, 0) << attacker->Output();

  for (int h = 1; h <= kReceivers; ++h) {
    SCOPED_TRACE("receiver host " + std::to_string(h));
    if (h == kListening) {
      ASSERT_TRUE(rx[h]->WaitForOutput("{\"event\":\"end\"", ScaledMs(30000))) << rx[h]->Output();
    } else {
      int rs = -1;
      ASSERT_TRUE(rx[h]->Wait(ScaledMs(30000), &rs)) << rx[h]->Output();
      EXPECT_EQ(rs, 0) << rx[h]->Output();
    }
    const auto end = JsonEvents(rx[h]->Output(), "end");
    ASSERT_EQ(end.size(), 1u) << rx[h]->Output();
    EXPECT_EQ(JsonInt(end[0], "code"), 0);
    EXPECT_EQ(DescribeTreeDifference(bl.source(), bl.Received(h)), "");
  }

  // The old task again, to the receiver that is still listening: it starts a
  // task that never gets data, and the finished tree stays as it was.
  auto replay = bl.lab().Spawn(kAttacker, {peer, "replay", "235.9.2.9", "27001", capture, "5"});
  ASSERT_TRUE(replay);
  ASSERT_TRUE(replay->Wait(ScaledMs(10000), &status)) << replay->Output();
  EXPECT_EQ(status, 0) << replay->Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(ScaledMs(2000)));
  EXPECT_TRUE(rx[kListening]->Running()) << rx[kListening]->Output();
  EXPECT_EQ(DescribeTreeDifference(bl.source(), bl.Received(kListening)), "");

  EXPECT_EQ(ForgedNamesUnder(work), std::vector<std::string>{});
}

}  // namespace
}  // namespace brelk::test
