// Receiver set-up and teardown through the exports and the class: default
// channel, several receivers on one host, failed set-ups, repeated
// DeInitClient and a fresh InitClient afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brelk.h"
#include "client/multicast_client.h"
#include "client/receiver_core.h"
#include "protocol/extension.h"
#include "server/multicast_server.h"
#include "support/fake_platform.h"
#include "support/fake_sender.h"
#include "support/test_window.h"

namespace brelk::test {
namespace {

// Each test runs a receiver through InitClient, StartReceive and DeInitClient, and where the
// network matters a FakeSender on the same group and port calls Collect and waits for a PKT_CLIENT
// reply. The first test goes through the exported functions with a real test window, the others
// use CMultiCastClient objects without one. Where a FakePlatform is passed in, its StartupBalance
// must be back at zero after teardown, and its DebugTexts show which failure was reported. The
// tests use different ports, so a receiver of one does not answer another's sender.
uint32_t DefaultGroup() { return ParseIpv4(DEFAULT_GROUP); }

TEST(ClientSetup, DefaultsAnswerACollectionOn27001WithReplyTo27003) {
  HWND wnd = CreateTestWindow();
  // A zero port selects the default channel, which is why the sender below can reach this receiver
  // on 27001.
  ASSERT_EQ(InitClient(wnd, 0, 0, 0), 1);
  ASSERT_EQ(StartReceive(), 1);
  FakeSender sender(DefaultGroup(), 27001);  // its replies arrive on 27003
  ASSERT_TRUE(sender.ok());
  sender.Collect();
  std::optional<Reply> r = sender.WaitFor(PKT_CLIENT, 2000);
  ASSERT_TRUE(r.has_value());
  // The classic answer, then the record of what this receiver understands.
  ASSERT_EQ(r->bytes.size(), CLIENT_WITH_CAPABILITIES_SIZE);
  EXPECT_EQ(std::vector<uint8_t>(r->bytes.begin(), r->bytes.begin() + CLIENT_SIZE),
            (std::vector<uint8_t>{0x91, 0x02, PKT_CLIENT, 1}));
  EXPECT_EQ(DecodeClientCapabilities(Bytes(r->bytes.data(), r->bytes.size())),
            ReceiverCore::kCapabilities);
  // The receiver answers from its channel port, although the answer goes to that port plus two.
  EXPECT_EQ(r->from.port, 27001);
  EXPECT_EQ(StopReceive(), 1);
  EXPECT_EQ(DeInitClient(), 1);
  EXPECT_EQ(DeInitClient(), 1);
  DestroyTestWindow(wnd);
}

TEST(ClientSetup, GivenALocalAddressItStillHearsTheGroup) {
  FakePlatform fake;
  CMultiCastClient c(fake);
  ASSERT_EQ(c.InitClient(nullptr, 0, 27107, ParseIpv4("127.0.0.1")), 1);
  c.StartReceive();
  FakeSender sender(DefaultGroup(), 27107);
  ASSERT_TRUE(sender.ok());
  sender.Collect();
  std::optional<Reply> r = sender.WaitFor(PKT_CLIENT, 2000);
  EXPECT_TRUE(r.has_value());
  c.DeInitClient();
  EXPECT_EQ(fake.StartupBalance(), 0);
}

TEST(ClientSetup, SeveralReceiversShareThePorts) {
  CMultiCastClient a(brelk::DefaultPlatform()), b(brelk::DefaultPlatform());
  ASSERT_EQ(a.InitClient(nullptr, 0, 27101, 0), 1);
  ASSERT_EQ(b.InitClient(nullptr, 0, 27101, 0), 1);
  a.StartReceive();
  b.StartReceive();
  FakeSender sender(DefaultGroup(), 27101);
  ASSERT_TRUE(sender.ok());
  sender.Collect();
  // Drain collects for the whole 500 ms, because WaitFor would return at the first answer and
  // could not show that both receivers replied.
  std::vector<Reply> replies = sender.Drain(500);
  int clients = 0;
  for (const Reply &r : replies) clients += r.type() == PKT_CLIENT;
  EXPECT_EQ(clients, 2);
  a.DeInitClient();
  b.DeInitClient();
}

TEST(ClientSetup, FailedStepsReturnZeroAndLeaveNothingBehind) {
  struct Case {
    Op op;
    const char *text;
  } cases[] = {
      {Op::kSocketStartup, "\n@@-----MtftpSocket startup failed\n"},
      {Op::kOpenUdpSocket, "\n@@-----Create socket failed\n"},
      {Op::kSetReuseAddress, "\n@@-----setsockeopt failed\n"},
      {Op::kBind, "\n@@-----Bind socket with sockaddr_in failed\n"},
      {Op::kJoinGroup, "\n@@-----setsockopt add membership failed\n"},
      {Op::kSetNonBlocking, "\nBrelk-----Set Receive report WSAAsyncSelect Failed!\n"},
  };
  for (const Case &k : cases) {
    FakePlatform fake;
    {
      // The inner scope destroys the client before the last balance check, so the destructor is
      // covered too.
      CMultiCastClient c(fake);
      // The failure is armed for one call only, so the second InitClient below gets past the same
      // step.
      fake.FailNext(k.op);
      EXPECT_EQ(c.InitClient(nullptr, 0, 27102, 0), 0) << k.text;
      std::vector<std::string> texts = fake.DebugTexts();
      // Whole strings are compared, so line breaks and spelling in the table must match the
      // client's output exactly.
      EXPECT_NE(std::find(texts.begin(), texts.end(), k.text), texts.end()) << k.text;
      // StartReceive returns 1 even without a set-up, so its result does not prove that anything
      // is receiving.
      EXPECT_EQ(c.StartReceive(), 1);
      EXPECT_EQ(c.DeInitClient(), 1);
      EXPECT_EQ(c.DeInitClient(), 1);
      EXPECT_EQ(fake.StartupBalance(), 0) << k.text;
      // A fresh set-up works afterwards.
      EXPECT_EQ(c.InitClient(nullptr, 0, 27102, 0), 1) << k.text;
      c.StartReceive();
      EXPECT_EQ(c.DeInitClient(), 1);
    }
    EXPECT_EQ(fake.StartupBalance(), 0) << k.text;
  }
}

TEST(ClientSetup, PortsWithoutRoomForTheReplyPortAreRefusedOnBothSides) {
  FakePlatform fake;
  // Replies need port + 2: 65534 + 2 = 65536 is already too high, while 65533 + 2 = 65535 fits.
  // 65536 + 27001 would turn into the valid 27001 if cut to 16 bits before the check.
  for (int32_t port : {-1, 65534, 65535, 70000, 65536 + 27001}) {
    SCOPED_TRACE(port);
    CMultiCastClient c(fake);
    EXPECT_EQ(c.InitClient(nullptr, 0, port, 0), 0);
    CMultiCastServer s(fake);
    EXPECT_EQ(s.InitServer(nullptr, 0, port, 0), 0);
    EXPECT_EQ(fake.StartupBalance(), 0);
    EXPECT_EQ(c.DeInitClient(), 1);
  }
  std::vector<std::string> texts = fake.DebugTexts();
  // Five ports refused by client and server give ten texts, since one fake serves the whole loop.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "\nBrelk-----Port out of range!\n"), 10);
  // The highest port with room for its replies still works.
  CMultiCastClient c(fake);
  EXPECT_EQ(c.InitClient(nullptr, 0, 65533, 0), 1);
  c.DeInitClient();
  EXPECT_EQ(fake.StartupBalance(), 0);
}

TEST(ClientSetup, SecondDeInitTouchesNothing) {
  FakePlatform fake;
  CMultiCastClient c(fake);
  ASSERT_EQ(c.InitClient(nullptr, 0, 27103, 0), 1);
  c.StartReceive();
  c.DeInitClient();
  // Counted after the first teardown, which may write texts of its own.
  size_t texts = fake.DebugTexts().size();
  EXPECT_EQ(c.DeInitClient(), 1);
  EXPECT_EQ(fake.DebugTexts().size(), texts);
  EXPECT_EQ(fake.StartupBalance(), 0);
}

TEST(ClientSetup, InitClientTwiceReplacesTheFirstSetUp) {
  FakePlatform fake;
  CMultiCastClient c(fake);
  ASSERT_EQ(c.InitClient(nullptr, 0, 27104, 0), 1);
  c.StartReceive();
  // No DeInitClient comes between the two set-ups, so the zero balance at the end shows that the
  // first one's startup was released as well.
  ASSERT_EQ(c.InitClient(nullptr, 0, 27104, 0), 1);
  c.StartReceive();
  FakeSender sender(DefaultGroup(), 27104);
  sender.Collect();
  EXPECT_TRUE(sender.WaitFor(PKT_CLIENT, 2000).has_value());
  c.DeInitClient();
  EXPECT_EQ(fake.StartupBalance(), 0);
}

}  // namespace
}  // namespace brelk::test
