// A real sender and a real receiver in one private namespace on the compact
// wire: the receiver's writes are the source's files even when every copy
// of the names sent before the pass is lost, and when the blocks lost in
// the pass come back as parity.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "brelk.h"
#include "client/multicast_client.h"
#include "protocol/compact_packets.h"
#include "server/multicast_server.h"
#include "support/fake_platform.h"
#include "support/mapped_tree.h"
#include "support/temp_target.h"

namespace brelk::test {
namespace {

constexpr int kPort = 27251;

std::optional<uintptr_t> EndCode(HWND wnd, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  BRELK_MSG m;
  while (std::chrono::steady_clock::now() < end) {
    if (BrelkGetMessage(wnd, &m, 50) == 1 && m.message == WM_TRANS_END) return m.wParam;
  }
  return std::nullopt;
}

class CompactTransfer : public MappedTreeTest {
 protected:
  CompactTransfer() : MappedTreeTest('Q') {}
  void SetUp() override {
    MappedTreeTest::SetUp();
    receiver_fake.SetDriveType(DriveType::kFixed);
    receiver_fake.SetFreeBytes(1ull << 40);
    sender_wnd = BrelkCreateWindow();
    receiver_wnd = BrelkCreateWindow();
  }
  void TearDown() override {
    server.DeInitServer();
    client.DeInitClient();
    // A failure on a loaded machine is rare; what each side said is the
    // only account of it.
    if (HasFailure()) {
      for (const std::string &line : sender_fake.DebugTexts()) std::cerr << "sender: " << line;
      for (const std::string &line : receiver_fake.DebugTexts()) std::cerr << "receiver: " << line;
    }
    BrelkDestroyWindow(sender_wnd);
    BrelkDestroyWindow(receiver_wnd);
    MappedTreeTest::TearDown();
  }

  // The files under Q:\\sel, sent to one receiver; both ends must report 0.
  void Transfer(const std::vector<std::pair<std::string, std::string>> &files) {
    for (const auto &[name, contents] : files) {
      std::string rel = name.substr(1);
      for (char &ch : rel)
        if (ch == '\\') ch = '/';
      File(rel, contents);
    }
    ASSERT_EQ(client.InitClient(receiver_wnd, 0, kPort, 0), 1);
    client.StartReceive();
    ASSERT_EQ(server.InitServer(sender_wnd, 0, kPort, 0), 1);
    ASSERT_EQ(server.GetClientCount(), 1);
    server.SetSubDirTrans(1);
    CStringArray selection;
    selection.Add("Q:\\sel");
    ASSERT_EQ(server.SetSelectFiles(&selection), 1);
    ASSERT_EQ(server.SetTargetPath(-1, target.dos().c_str()), 1);
    ASSERT_EQ(server.StartSend(), 1);

    EXPECT_EQ(EndCode(receiver_wnd, 20000), std::optional<uintptr_t>(0));
    EXPECT_EQ(EndCode(sender_wnd, 20000), std::optional<uintptr_t>(0));
    server.DeInitServer();
    client.DeInitClient();
  }

  FakePlatform sender_fake, receiver_fake;
  CMultiCastServer server{sender_fake};
  CMultiCastClient client{receiver_fake};
  TempTarget target;
  HWND sender_wnd = nullptr, receiver_wnd = nullptr;
};

size_t CountOfType(const std::vector<SentDatagram> &sent, uint8_t type) {
  size_t n = 0;
  for (const SentDatagram &d : sent) n += d.bytes.size() > 2 && d.bytes[2] == type && d.sent ? 1 : 0;
  return n;
}

TEST_F(CompactTransfer, NamesLostBeforeThePassAreAskedForAndEveryFileArrives) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"\\sel\\a", Pattern(5 * BLOCK_SIZE + 17, 1)},
      {"\\sel\\sub\\b", Pattern(BLOCK_SIZE, 2)},
      {"\\sel\\empty", ""},
      {"\\sel\\c", Pattern(40, 3)},
  };
  // Fewer blocks than the rotation's gap: only the receiver's request can
  // bring the names once both copies before the pass are lost.
  sender_fake.DropSends(PKT_X_NAMES, -1, CMultiCastServer::kNamesRounds);
  // The pass is short: its second block waits for the answer to the
  // receiver's request, which a busy machine could otherwise send after the
  // whole pass. A receiver that lost every block would be written off.
  sender_fake.HoldSendsUntil(PKT_X_DATA, PKT_X_NAMES);
  ASSERT_NO_FATAL_FAILURE(Transfer(files));
  EXPECT_TRUE(server.CompactWire());
  for (const auto &[name, contents] : files) EXPECT_EQ(target.Read(name), contents) << name;
  // The names came by request: none before it went out, and the receiver
  // asked.
  EXPECT_GE(CountOfType(receiver_fake.Sent(), PKT_X_NAME_REQUEST), 1u);
  EXPECT_GE(CountOfType(sender_fake.Sent(), PKT_X_NAMES), 1u);
  EXPECT_EQ(CountOfType(sender_fake.Sent(), PKT_DATA), 0u);
}

// The first blocks of the pass are lost: block 0 comes back as it is, the
// others as parity of their group, which the receiver's writer turns back
// into the blocks.
TEST_F(CompactTransfer, BlocksLostInThePassComeBackAsParityAndEveryFileArrives) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"\\sel\\big", Pattern(100 * BLOCK_SIZE + 37, 4)},
      {"\\sel\\small", Pattern(3 * BLOCK_SIZE, 5)},
  };
  sender_fake.DropSends(PKT_X_DATA, -1, 6);
  ASSERT_NO_FATAL_FAILURE(Transfer(files));
  for (const auto &[name, contents] : files) EXPECT_EQ(target.Read(name), contents) << name;
  EXPECT_GE(CountOfType(sender_fake.Sent(), PKT_X_PARITY), 5u);
  EXPECT_GE(CountOfType(sender_fake.Sent(), PKT_X_RESEND), 1u);
}

}  // namespace
}  // namespace brelk::test
