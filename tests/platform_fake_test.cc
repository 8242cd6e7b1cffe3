// The fake platform's switches do what tests rely on.
#include <arpa/inet.h>
#include <chrono>

#include <gtest/gtest.h>

#include "brelk.h"
#include "platform/event.h"
#include "support/fake_platform.h"
#include "support/native_platform.h"
#include "support/temp_target.h"

namespace brelk::test {
namespace {

// Sockets are used between a start-up and a clean-up, as the library does
// (Winsock opens none before).
TEST(FakePlatform, FailNextAndFailFromCountCalls) {
  FakePlatform fake;
  fake.FailNext(Op::kSocketStartup);
  EXPECT_FALSE(fake.SocketStartup());
  ASSERT_TRUE(fake.SocketStartup());
  // The failed start-up does not count, so one clean-up is enough to bring the balance back to 0.
  EXPECT_EQ(fake.StartupBalance(), 1);
  // The count covers the next two calls; the third goes through to a real socket.
  fake.FailNext(Op::kOpenUdpSocket, 2);
  EXPECT_EQ(fake.OpenUdpSocket(), kNoSocket);
  EXPECT_EQ(fake.OpenUdpSocket(), kNoSocket);
  Socket s = fake.OpenUdpSocket();
  ASSERT_NE(s, kNoSocket);
  // Counts differently from FailNext: the first call still works, and from the second on each one
  // fails.
  fake.FailFrom(Op::kSetReuseAddress, 2);
  EXPECT_TRUE(fake.SetReuseAddress(s));
  EXPECT_FALSE(fake.SetReuseAddress(s));
  EXPECT_FALSE(fake.SetReuseAddress(s));
  // Failed calls are counted too: two refused and one that worked.
  EXPECT_EQ(fake.Calls(Op::kOpenUdpSocket), 3);
  fake.FailNext(Op::kStartThread);
  EXPECT_EQ(fake.StartThread([] {}, ThreadPriority::kNormal), nullptr);
  fake.CloseSocket(s);
  fake.SocketCleanup();
  EXPECT_EQ(fake.StartupBalance(), 0);
}

TEST(FakePlatform, SendRulesMatchTypeAndPortAndEverySendIsRecorded) {
  FakePlatform fake;
  ASSERT_TRUE(fake.SocketStartup());
  Socket s = fake.OpenUdpSocket();
  const SockAddr a{htonl(0x7f000001), 27901}, b{htonl(0x7f000001), 27902};
  // The rules read the packet type from the third byte, here 5 and 6.
  const uint8_t type5[] = {0, 0, 5, 0}, type6[] = {0, 0, 6, 0};
  // Fails one packet of type 5 to port 27901. Failing and dropping differ in what the sender
  // learns: a failed send returns false, a dropped one returns true, and the record marks both as
  // not sent.
  fake.FailSends(5, 27901, 1);
  fake.DropSends(6);
  EXPECT_FALSE(fake.SendTo(s, type5, sizeof type5, a));  // rule used up
  EXPECT_TRUE(fake.SendTo(s, type5, sizeof type5, a));
  EXPECT_TRUE(fake.SendTo(s, type6, sizeof type6, b));   // dropped, reported sent
  auto sent = fake.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[0].sent);
  EXPECT_TRUE(sent[1].sent);
  EXPECT_FALSE(sent[2].sent);
  EXPECT_EQ(sent[2].to, b);
  EXPECT_EQ(sent[2].bytes[2], 6);
  fake.CloseSocket(s);
  fake.SocketCleanup();
}

TEST(FakePlatform, FastClockShortensWaits) {
  FakePlatform fake;
  // At a speed of 100 the 16000 ms wait takes about 160 ms and the 4000 ms sleep about 40 ms. The
  // fake clock must still advance by at least the full 20000 ms, while the real limit of 2 seconds
  // leaves room for a slow machine.
  fake.SetClockSpeed(100);
  uint64_t fake_start = fake.NowMs();
  auto real_start = std::chrono::steady_clock::now();
  Event never(fake);
  EXPECT_FALSE(never.Wait(16000));
  fake.SleepMs(4000);
  auto real = std::chrono::steady_clock::now() - real_start;
  EXPECT_LT(real, std::chrono::seconds(2));
  EXPECT_GE(fake.NowMs() - fake_start, 20000u);
}

TEST(FakePlatform, FileFaults) {
  TempTarget dir;
  const std::string root = dir.dos();
  FakePlatform fake;
  // The text is matched as part of the path, so "locked" also catches locked.txt.
  fake.FailOpen("locked", FileMode::kCreate);
  fake.FailCreateDirectory("nodir");
  fake.DiskFullAfter(10);
  EXPECT_EQ(fake.OpenFile(root + "\\locked.txt", FileMode::kCreate), nullptr);
  EXPECT_FALSE(fake.CreateDirectory(root + "\\nodir"));
  EXPECT_TRUE(fake.CreateDirectory(root + "\\dir"));
  auto f = fake.OpenFile(root + "\\data", FileMode::kCreate);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->WriteAt(0, "12345678", 8), IoStatus::kOk);
  EXPECT_EQ(f->WriteAt(8, "9", 1), IoStatus::kOk);
  // Nine of the ten bytes are used. These three would make twelve, so the write is refused whole
  // and BytesWritten stays at 9.
  EXPECT_EQ(f->WriteAt(9, "abc", 3), IoStatus::kDiskFull);
  EXPECT_EQ(fake.BytesWritten(), 9u);
  fake.SetDriveType(DriveType::kRemote);
  // An empty value makes the query itself fail, which is not the same as a disk with 0 bytes free.
  fake.SetFreeBytes(std::nullopt);
  uint64_t free_bytes;
  EXPECT_EQ(fake.GetDriveType("F:\\"), DriveType::kRemote);
  EXPECT_FALSE(fake.GetFreeBytes("F:\\", &free_bytes));
  f.reset();
}

}  // namespace
TEST(FakePlatform, AnOrderedFailureIsTheThreadsLastError) {
  FakePlatform fake;
  ASSERT_TRUE(fake.SocketStartup());
  fake.ClearLastError();
  // The order waits for the next bind; opening the socket in between does not use it up.
  fake.FailNext(Op::kBind);
  const Socket s = fake.OpenUdpSocket();
  ASSERT_FALSE(fake.Bind(s, SockAddr{0, 0}));
  EXPECT_EQ(fake.LastError().operation, "bind (failed by the test)");
  EXPECT_EQ(fake.LastError().error_number, kTestIoError);
  // Without a mode the order applies to this read as well. Its record replaces that of the bind,
  // since a thread keeps only its latest failure.
  fake.FailOpen("nowhere");
  EXPECT_EQ(fake.OpenFile("Z:\\nowhere", FileMode::kRead), nullptr);
  EXPECT_EQ(fake.LastError().operation, "open Z:\\nowhere (failed by the test)");
  fake.CloseSocket(s);
  fake.SocketCleanup();
}

}  // namespace brelk::test
