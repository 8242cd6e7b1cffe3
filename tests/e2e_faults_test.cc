// The real program across lab hosts when a party goes away in the middle of
// the data pass: the sender killed, a receiver killed (and started again on
// what it left), the sender stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/e2e_brelk.h"
#include "support/e2e_tree.h"

namespace brelk::test {
namespace {

constexpr int kReceivers = 3;
// Big enough that the data pass lasts over a second at the default pace.
constexpr uint64_t kTreeBytes = 3 * 1024 * 1024;
const std::string kProgress = "{\"event\":\"progress\"";

// Receivers' temporary files (hidden, ending in ".brelk") below dir.
size_t TemporaryFilesUnder(const std::string &dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.size() > 7 && name[0] == '.' &&
        name.compare(name.size() - 6, 6, ".brelk") == 0)
      ++n;
  }
  return n;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bl.ok());
    for (int h = 1; h <= kReceivers; ++h) {
      rx[h] = bl.StartReceiver(h);
      ASSERT_TRUE(rx[h]);
    }
    tx = bl.StartSender(0, kReceivers);
    ASSERT_TRUE(tx);
    // Progress lines come only while blocks go out.
    ASSERT_TRUE(tx->WaitForOutput(kProgress, ScaledMs(15000))) << tx->Output();
  }

  // The receiver on host h completed with a tree identical to the source.
  void ExpectComplete(int h) {
    SCOPED_TRACE("receiver host " + std::to_string(h));
    int rs = -1;
    ASSERT_TRUE(rx[h]->Wait(ScaledMs(60000), &rs)) << rx[h]->Output();
    EXPECT_EQ(rs, 0) << rx[h]->Output();
    EXPECT_EQ(DescribeTreeDifference(bl.source(), bl.Received(h)), "");
  }

  BrelkLab bl{1 + kReceivers, kTreeBytes};
  std::shared_ptr<LabProcess> rx[kReceivers + 1];
  std::shared_ptr<LabProcess> tx;
};

TEST_F(Faults, SenderKilledEveryReceiverReportsTheSenderLost) {
  tx->Kill(SIGKILL);
  for (int h = 1; h <= kReceivers; ++h) {
    SCOPED_TRACE("receiver host " + std::to_string(h));
    int rs = -1;
    // Four missed heartbeat looks, four seconds apart, and some slack.
    ASSERT_TRUE(rx[h]->Wait(ScaledMs(22000), &rs)) << rx[h]->Output();
    EXPECT_EQ(rs, 11) << rx[h]->Output();  // the sender was lost
    const auto end = JsonEvents(rx[h]->Output(), "end");
    ASSERT_EQ(end.size(), 1u) << rx[h]->Output();
    EXPECT_EQ(JsonInt(end[0], "code"), 1004);
  }
}

TEST_F(Faults, ReceiverKilledTheOthersCompleteAndTheSenderListsIt) {
  constexpr int kVictim = 2;
  // Killed once it is writing the task's files.
  const std::string folder = bl.work() + "/recv" + std::to_string(kVictim);
  for (int waited = 0; TemporaryFilesUnder(folder) == 0 && waited < ScaledMs(10000); waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rx[kVictim]->Kill(SIGKILL);
  rx[kVictim]->Wait(ScaledMs(5000));
  int status = -1;
  ASSERT_TRUE(tx->Wait(ScaledMs(90000), &status)) << tx->Output();
  // 4: the victim is listed, also when the repair gave up on it as master
  // and ended the task with 1460.
  EXPECT_EQ(status, 4) << tx->Output();
  const auto summary = JsonEvents(tx->Output(), "summary");
  ASSERT_EQ(summary.size(), 1u) << tx->Output();
  const std::string victim = "{\"address\":\"" + bl.lab().host(kVictim).address() + "\",\"code\":";
  EXPECT_NE(summary[0].find(victim), std::string::npos) << summary[0];
  for (int h = 1; h <= kReceivers; ++h) {
    if (h == kVictim) continue;
    EXPECT_EQ(summary[0].find(bl.lab().host(h).address()), std::string::npos) << summary[0];
    ExpectComplete(h);
  }
  // The killed receiver left the temporary files of its task; started
  // again on that folder, it removes them before it listens.
  const size_t left = TemporaryFilesUnder(folder);
  ASSERT_GT(left, 0u) << "the receiver was killed before it made a file";
  auto again = bl.StartPlainReceiver(kVictim, {"--dir", folder, "--once"});
  ASSERT_TRUE(again);
  const auto cleaned = JsonEvents(again->Output(), "cleaned");
  ASSERT_EQ(cleaned.size(), 1u) << again->Output();
  EXPECT_EQ(JsonInt(cleaned[0], "removed"), static_cast<int64_t>(left));
  EXPECT_EQ(TemporaryFilesUnder(folder), 0u);
}

TEST_F(Faults, StoppedSenderReceiversNoteTheStopAndKeepWaiting) {
  tx->Kill(SIGINT);
  int status = -1;
  ASSERT_TRUE(tx->Wait(ScaledMs(15000), &status)) << tx->Output();
  EXPECT_EQ(status, 7) << tx->Output();  // interrupted
  for (int h = 1; h <= kReceivers; ++h) {
    SCOPED_TRACE("receiver host " + std::to_string(h));
    EXPECT_TRUE(rx[h]->WaitForOutput("{\"event\":\"stop\"", ScaledMs(5000))) << rx[h]->Output();
  }
  // A stop is not an end: the receivers stay in the task.
  EXPECT_FALSE(rx[1]->Wait(2000)) << rx[1]->Output();
  for (int h = 1; h <= kReceivers; ++h) {
    SCOPED_TRACE("receiver host " + std::to_string(h));
    EXPECT_TRUE(rx[h]->Running());
    EXPECT_TRUE(JsonEvents(rx[h]->Output(), "end").empty()) << rx[h]->Output();
    rx[h]->Kill(SIGTERM);
    int rs = -1;
    ASSERT_TRUE(rx[h]->Wait(ScaledMs(10000), &rs)) << rx[h]->Output();
    EXPECT_EQ(rs, 7) << rx[h]->Output();  // interrupted during a task
  }
}

}  // namespace
}  // namespace brelk::test
