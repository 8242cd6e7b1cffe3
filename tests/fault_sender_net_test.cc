// Fault injection on the sending side: each send of a task that fails ends
// the task with its failure code among the ends the host sees, never with
// success alone.
// (The set-up steps, the collection, the task, the appointment and an
// unreadable source file are covered by server_task_net_test.)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brelk.h"
#include "protocol/packets.h"
#include "server/multicast_server.h"
#include "support/fake_platform.h"
#include "support/fake_receiver.h"

namespace brelk::test {
namespace {

namespace fs = std::filesystem;
constexpr const char *kGroup = "235.9.2.9";

// How the scripted receiver behaves in the repair phase.
enum class Play {
  kComplete,     // answers 0 lost, acknowledges "nothing missing"
  kMissOne,      // answers 1 lost and asks for block 0 of file 1
};

class SenderFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brelk_fault_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(BrelkMapDrive('S', root_.c_str()), 1);
    fs::create_directories(fs::path(root_) / "t" / "empty");
    // Twenty blocks: one lost block stays under the loss limit.
    std::ofstream(fs::path(root_) / "t" / "x", std::ios::binary) << std::string(20 * BLOCK_SIZE, 'x');
    window_ = BrelkCreateWindow();
    ASSERT_NE(window_, nullptr);
    fake_.SetClockSpeed(5);
  }
  void TearDown() override {
    server_.DeInitServer();
    BrelkDestroyWindow(window_);
    BrelkMapDrive('S', nullptr);
    fs::remove_all(root_);
  }
  // Every WM_TRANS_END code until quiet_ms pass without a message after the
  // first one that is not 0 (or without any message at all).
  std::vector<uintptr_t> EndCodes(int quiet_ms) {
    std::vector<uintptr_t> codes;
    BRELK_MSG m;
    bool failed = false;
    while (BrelkGetMessage(window_, &m, failed ? 500 : quiet_ms) == 1) {
      if (m.message != WM_TRANS_END) continue;
      codes.push_back(m.wParam);
      failed = failed || m.wParam != 0;
    }
    return codes;
  }
  static bool Has(const std::vector<uintptr_t> &codes, uintptr_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }
  static void Script(FakeReceiver *r, Play play) {
    auto sent_ack = std::make_shared<std::atomic<bool>>(false);
    r->SetHandler([play, sent_ack](FakeReceiver &self, const ReceivedDatagram &d) {
      Bytes b(d.bytes.data(), d.bytes.size());
      uint8_t status;
      uint32_t v;
      if (DecodeFinish(b, &status)) self.SendAnswer(play == Play::kMissOne ? 1 : 0);
      if (DecodeMaster(b, &v)) {
        if (v == 0) {
          self.SendFinish(0);
        } else if (play == Play::kMissOne && !sent_ack->exchange(true)) {
          self.SendAck(1, 0);
        } else {
          self.SendAck(2, 0);  // the task has one file: nothing missing
        }
      }
    });
  }

  FakePlatform fake_;
  CMultiCastServer server_{fake_};
  std::string root_;
  HWND window_ = nullptr;
};

TEST_F(SenderFaults, EachFailingSendOfATaskEndsItWithAFailure) {
  struct Case {
    const char *what;
    int type;   // the packet type whose sends fail
    Play play;
    uintptr_t code;
    uint64_t rate = 0;  // 0: the original pacing
  } cases[] = {
      {"server OS", PKT_SERVER_OS, Play::kComplete, ERR_SEND_FAILED},
      {"empty directories", PKT_EMPTY_DIR, Play::kComplete, ERR_SEND_FAILED},
      {"data", PKT_DATA, Play::kComplete, ERR_SEND_FAILED},
      {"data sent in batches at a set rate", PKT_DATA, Play::kComplete, ERR_SEND_FAILED, 100'000'000},
      {"end of the pass", PKT_FINISH, Play::kComplete, ERR_SEND_FAILED},
      {"heartbeat", PKT_REPORT, Play::kComplete, ERR_SEND_FAILED},
      {"resend", PKT_RESEND, Play::kMissOne, ERROR_SHARING_VIOLATION},
  };
  uint16_t port = 27301;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    port = static_cast<uint16_t>(port + 10);
    FakeReceiver r("127.0.0.2", kGroup, port);
    ASSERT_TRUE(r.ok());
    Script(&r, c.play);
    server_.SetSubDirTrans(1);
    CStringArray names;
    names.Add("S:\\t");
    ASSERT_EQ(server_.SetSelectFiles(&names), 1);
    ASSERT_EQ(server_.InitServer(window_, 0, port, 0), 1);
    fake_.FailSends(c.type);
    server_.SetSendRate(c.rate);
    ASSERT_EQ(server_.StartSend(), 1);
    std::vector<uintptr_t> codes = EndCodes(8000);
    server_.SetSendRate(0);
    ASSERT_FALSE(codes.empty()) << "the task never ended";
    EXPECT_TRUE(Has(codes, c.code)) << testing::PrintToString(codes);
    server_.DeInitServer();
    fake_.ClearSendRules();
  }
}

// A receiver that is not the master asks for a block; the reply that tells
// it so cannot be sent. That is the failure of the one address: the task
// goes on and ends, and that receiver is listed with ERR_SEND_FAILED.
TEST_F(SenderFaults, AReplyThatCannotGoToOneReceiverFailsThatReceiverAlone) {
  const uint16_t port = 27391;
  FakeReceiver master("127.0.0.2", kGroup, port);
  FakeReceiver other("127.0.0.3", kGroup, port);
  ASSERT_TRUE(master.ok() && other.ok());
  // Both lack a block; `other` asks for it before any master is appointed
  // and must be told it is not the master. Appointed, each asks for
  // nothing.
  auto play = [](bool ask_at_once) {
    return [ask_at_once](FakeReceiver &self, const ReceivedDatagram &d) {
      const Bytes b(d.bytes.data(), d.bytes.size());
      uint8_t status;
      uint32_t value;
      if (DecodeFinish(b, &status)) {
        self.SendAnswer(1);
        if (ask_at_once) self.SendAck(1, 0);
      }
      if (DecodeMaster(b, &value) && value == 1) self.SendAck(2, 0);
      if (DecodeMaster(b, &value) && value == 0) self.SendFinish(0);
    };
  };
  master.SetHandler(play(false));
  other.SetHandler(play(true));
  server_.SetSubDirTrans(1);
  CStringArray names;
  names.Add("S:\\t");
  ASSERT_EQ(server_.SetSelectFiles(&names), 1);
  ASSERT_EQ(server_.InitServer(window_, 0, port, 0), 1);
  fake_.FailSends(PKT_NOT_MASTER);
  ASSERT_EQ(server_.StartSend(), 1);
  std::vector<uintptr_t> codes = EndCodes(8000);
  ASSERT_FALSE(codes.empty()) << "the task never ended";
  EXPECT_EQ(codes, std::vector<uintptr_t>{0});
  ERR_INFO info{};
  ASSERT_EQ(server_.GetErrInfo(&info), 1);
  EXPECT_EQ(info.Entries[0].dwClientAddr, ParseIpv4("127.0.0.3"));
  EXPECT_EQ(info.Entries[0].nCode, ERR_SEND_FAILED);
}

}  // namespace
}  // namespace brelk::test
