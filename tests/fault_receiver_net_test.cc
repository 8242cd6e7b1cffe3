// Fault injection on the receiving side, whole tasks against a scripted
// sender: each fault ends the task with its code and never with the 0/1 of
// success. (A full disk and names outside the target are covered by
// client_transfer_net_test, single write failures by client_writer_test.)
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brelk.h"
#include "client/multicast_client.h"
#include "protocol/packets.h"
#include "support/fake_platform.h"
#include "support/fake_sender.h"
#include "support/test_window.h"
#include "support/temp_target.h"

namespace brelk::test {
namespace {

struct End {
  uintptr_t code;
  intptr_t lparam;
};

class ReceiverFaults : public ::testing::Test {
 protected:
  void SetUp() override { wnd = CreateTestWindow(); }
  void TearDown() override { DestroyTestWindow(wnd); }
  static void Prepare(FakePlatform *f) {
    f->SetDriveType(DriveType::kFixed);
    f->SetFreeBytes(1ull << 40);
  }
  // Every WM_TRANS_END until quiet_ms pass without any message.
  std::vector<End> Ends(int quiet_ms) {
    std::vector<End> ends;
    TestMessage m;
    while (GetTestMessage(wnd, &m, quiet_ms) == 1)
      if (m.message == WM_TRANS_END) ends.push_back({m.wParam, m.lParam});
    return ends;
  }

  TempTarget target;
  HWND wnd = nullptr;
};

TEST_F(ReceiverFaults, EachFaultEndsTheTaskWithItsCodeAndNeverWithSuccess) {
  const std::vector<FakeFile> files = {{"\\a.txt", std::string(3000, 'a')},
                                       {"\\sub\\b.bin", std::string(2 * BLOCK_SIZE, 'b')}};
  struct Case {
    const char *what;
    std::function<void(FakePlatform *)> before;  // fault set before the task
    std::function<void(const TempTarget &)> between;  // after file 1 went out
    uintptr_t code;
  } cases[] = {
      {"directory cannot be created",
       [](FakePlatform *f) { f->FailCreateDirectory("\\sub"); }, nullptr,
       ERR_TARGET_FILE_OPEN},
      {"file cannot be opened", [](FakePlatform *f) { f->FailOpen("\\a.txt"); }, nullptr,
       ERR_TARGET_FILE_OPEN},
#if !defined(_WIN32)  // Windows: the receiver holds its target, which cannot be removed
      // The writer makes the folders of file 2 again, so the loss of file 1
      // shows only in its absence.
      {"target vanishes during the task", nullptr,
       [](const TempTarget &t) {
         // Let the writer reach file 1 before the folder goes.
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         std::filesystem::remove_all(t.native());
       },
       ERR_TARGET_FILE_OPEN},
      {"target replaced by a file during the task", nullptr,
       [](const TempTarget &t) {
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         std::filesystem::remove_all(t.native());
         t.Write("", "");  // nothing can be created below it
       },
       ERR_TARGET_FILE_OPEN},
#endif
  };
  uint16_t port = 27401;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    port = static_cast<uint16_t>(port + 10);
    std::filesystem::create_directories(target.native());
    FakePlatform fake;
    Prepare(&fake);
    CMultiCastClient client(fake);
    FakeSender sender(ParseIpv4(DEFAULT_GROUP), port);
    ASSERT_TRUE(sender.ok());
    if (c.before) c.before(&fake);
    ASSERT_EQ(client.InitClient(wnd, 0, port, 0), 1);
    client.StartReceive();
    sender.ServerOs(1);
    for (int i = 0; i < 3; ++i) sender.Task(files, -1, target.dos());
    std::vector<FakeFile> first = {files[0]};
    sender.Pass(first);
    if (c.between) c.between(target);
    for (uint32_t b = 0; b < files[1].Blocks(); ++b) sender.Block(files, 2, b);
    sender.Finish();
    std::optional<Reply> answer = sender.WaitFor(PKT_ANSWER, 3000);
    ASSERT_TRUE(answer.has_value());
    if (answer->U32(3) != 0) {
      // Nothing is missing on the wire; the receiver must not need repair.
      ADD_FAILURE() << "answer " << answer->U32(3);
    }
    // One end, with the fault's code: never success, never a second end.
    std::vector<End> ends = Ends(1500);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends.front().code, c.code);
    EXPECT_EQ(ends.front().lparam, 0);
    client.DeInitClient();
    EXPECT_EQ(fake.StartupBalance(), 0);
    std::filesystem::remove_all(target.native());
  }
}

// The reply to a collection cannot be sent (a collection comes from
// anyone, from any address it claims): that answer alone fails. The
// receiver stays, and answers the next collection that it can.
TEST_F(ReceiverFaults, AReplyToACollectionThatCannotBeSentFailsThatReplyAlone) {
  FakePlatform fake;
  Prepare(&fake);
  CMultiCastClient client(fake);
  FakeSender sender(ParseIpv4(DEFAULT_GROUP), 27491);
  ASSERT_TRUE(sender.ok());
  fake.FailSends(PKT_CLIENT);
  ASSERT_EQ(client.InitClient(wnd, 0, 27491, 0), 1);
  client.StartReceive();
  sender.Collect();
  EXPECT_TRUE(Ends(1000).empty());
  fake.ClearSendRules();
  sender.Collect();
  EXPECT_TRUE(sender.WaitFor(PKT_CLIENT, 3000).has_value());
  client.DeInitClient();
}

// The receiver's PKT_FINISH cannot be sent at its release: the sender never
// hears that the task is complete, and the host is told so once, instead of
// waiting for an end that no thread would tell.
TEST_F(ReceiverFaults, FailedFinishAtTheReleaseEndsWithSendFailed) {
  const std::vector<FakeFile> files = {{"\\a.txt", std::string(3000, 'a')}};
  FakePlatform fake;
  Prepare(&fake);
  CMultiCastClient client(fake);
  FakeSender sender(ParseIpv4(DEFAULT_GROUP), 27481);
  ASSERT_TRUE(sender.ok());
  ASSERT_EQ(client.InitClient(wnd, 0, 27481, 0), 1);
  client.StartReceive();
  sender.ServerOs(1);
  for (int i = 0; i < 3; ++i) sender.Task(files, -1, target.dos());
  // One block lost in the pass keeps the receiver in the task until its
  // release (a receiver that lacks nothing is done with its answer).
  sender.Pass(files, {{1, 1}});
  sender.Finish();
  std::optional<Reply> answer = sender.WaitFor(PKT_ANSWER, 3000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->U32(3), 1u);
  sender.Block(files, 1, 1, PKT_RESEND);
  fake.FailSends(PKT_FINISH);
  sender.Master(sender.ReceiverAt(), 0);
  std::vector<End> ends = Ends(1500);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].code, static_cast<uintptr_t>(ERR_SEND_FAILED));
  EXPECT_EQ(ends[0].lparam, 0);
  client.DeInitClient();
  EXPECT_EQ(fake.StartupBalance(), 0);
}

}  // namespace
}  // namespace brelk::test
