// The POSIX platform's sockets, on the private namespace's loopback.
#include <arpa/inet.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/posix_platform.h"

namespace brelk {
namespace {

constexpr uint16_t kPort = 27301;

uint32_t Ip(const char *text) { return inet_addr(text); }

Platform *P() { return PosixPlatform(); }

// A UDP socket bound to the any-address on port, optionally joined to group.
Socket Receiver(uint16_t port, uint32_t group) {
  Socket s = P()->OpenUdpSocket();
  EXPECT_NE(s, kNoSocket);
  EXPECT_TRUE(P()->SetReuseAddress(s));
  EXPECT_TRUE(P()->Bind(s, SockAddr{0, port}));
  if (group != 0) {
    EXPECT_TRUE(P()->JoinGroup(s, group, 0));
  }
  return s;
}

TEST(PosixSockets, CloseWakesABlockedReceiveWhichFails) {
  Socket s = Receiver(kPort, 0);
  std::atomic<int> result{1234};
  std::thread reader([&] {
    char buf[64];
    SockAddr from;
    result = P()->ReceiveFrom(s, buf, sizeof buf, &from);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(result.load(), 1234);  // still blocked
  P()->CloseSocket(s);
  reader.join();
  EXPECT_EQ(result.load(), -1);
  // Every later call on the handle fails.
  char c = 0;
  EXPECT_FALSE(P()->SendTo(s, &c, 1, SockAddr{Ip("127.0.0.1"), kPort}));
  EXPECT_EQ(P()->ReceiveFrom(s, &c, 1, nullptr), -1);
  EXPECT_FALSE(P()->WaitReadable(s, 0));
  EXPECT_FALSE(P()->Bind(s, SockAddr{0, kPort}));
}

TEST(PosixSockets, CloseWakesABlockedWait) {
  Socket s = Receiver(kPort, 0);
  std::atomic<bool> readable{true};
  std::thread waiter([&] { readable = P()->WaitReadable(s, 20000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  P()->CloseSocket(s);
  waiter.join();
  EXPECT_FALSE(readable.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(PosixSockets, HandlesAreNeverReused) {
  std::set<Socket> seen;
  for (int i = 0; i < 50; ++i) {
    Socket s = P()->OpenUdpSocket();
    ASSERT_NE(s, kNoSocket);
    EXPECT_TRUE(seen.insert(s).second) << s;
    P()->CloseSocket(s);
  }
  EXPECT_EQ(P()->ReceiveFrom(kNoSocket, nullptr, 0, nullptr), -1);
  EXPECT_FALSE(P()->SetNonBlocking(*seen.rbegin() + 1000));
}

TEST(PosixSockets, MulticastReachesJoinedSocketsOnly) {
  const uint32_t group = Ip("235.9.2.9");
  Socket joined = Receiver(kPort, group);
  Socket other = Receiver(kPort, 0);  // same port, any-address, no join
  Socket sender = P()->OpenUdpSocket();
  ASSERT_TRUE(P()->SetMulticastInterface(sender, Ip("127.0.0.1")));
  ASSERT_TRUE(P()->SetMulticastTtl(sender, 1));
  ASSERT_TRUE(P()->SetNonBlocking(other));

  const char msg[] = "\x01\x02\x03hello";
  ASSERT_TRUE(P()->SendTo(sender, msg, sizeof msg, SockAddr{group, kPort}));
  ASSERT_TRUE(P()->WaitReadable(joined, 2000));
  char buf[64] = {};
  SockAddr from;
  ASSERT_EQ(P()->ReceiveFrom(joined, buf, sizeof buf, &from), static_cast<int>(sizeof msg));
  EXPECT_EQ(std::string(buf, sizeof msg), std::string(msg, sizeof msg));
  EXPECT_EQ(from.addr, Ip("127.0.0.1"));

  EXPECT_FALSE(P()->WaitReadable(other, 200));
  EXPECT_EQ(P()->ReceiveFrom(other, buf, sizeof buf, &from), -1);

  // Unicast to the port still reaches the socket that did not join.
  ASSERT_TRUE(P()->SendTo(sender, msg, 4, SockAddr{Ip("127.0.0.1"), kPort}));
  ASSERT_TRUE(P()->WaitReadable(other, 2000));
  EXPECT_EQ(P()->ReceiveFrom(other, buf, sizeof buf, &from), 4);

  EXPECT_TRUE(P()->LeaveGroup(joined, group, 0));
  for (Socket s : {joined, other, sender}) P()->CloseSocket(s);
}

// A batch goes out in order, datagram by datagram, and a batched receive
// takes what is queued: each datagram whole, cut at the stride, with its
// source; a close wakes it with a failure like a single receive.
TEST(PosixSockets, BatchesKeepEachDatagramAndItsOrder) {
  Socket in = Receiver(kPort, 0);
  Socket out = P()->OpenUdpSocket();
  ASSERT_TRUE(P()->Bind(out, SockAddr{Ip("127.0.0.1"), 0}));
  std::vector<std::string> msgs;
  for (size_t i = 0; i < 70; ++i) msgs.push_back(std::string(1 + i * 23, static_cast<char>('a' + i % 26)));
  std::vector<Datagram> batch;
  for (const std::string &m : msgs) batch.push_back(Datagram{m.data(), m.size()});
  ASSERT_TRUE(P()->SendBatch(out, batch.data(), batch.size(), SockAddr{Ip("127.0.0.1"), kPort}));

  constexpr size_t kStride = 1000;
  constexpr size_t kMax = 16;
  std::vector<uint8_t> bufs(kStride * kMax);
  int sizes[kMax];
  SockAddr from[kMax];
  size_t seen = 0;
  while (seen < msgs.size()) {
    ASSERT_TRUE(P()->WaitReadable(in, 2000)) << "after " << seen;
    const int got = P()->ReceiveBatch(in, bufs.data(), kStride, kMax, sizes, from);
    ASSERT_GE(got, 1);
    ASSERT_LE(got, static_cast<int>(kMax));
    for (int i = 0; i < got; ++i, ++seen) {
      const std::string want = msgs[seen].substr(0, kStride);
      ASSERT_EQ(sizes[i], static_cast<int>(want.size())) << "datagram " << seen;
      EXPECT_EQ(std::string(reinterpret_cast<char *>(bufs.data() + i * kStride), want.size()), want);
      EXPECT_EQ(from[i].addr, Ip("127.0.0.1"));
    }
  }
  EXPECT_EQ(seen, msgs.size());

  std::atomic<int> result{1234};
  std::thread reader([&] { result = P()->ReceiveBatch(in, bufs.data(), kStride, kMax, sizes, from); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(result.load(), 1234);  // blocked: nothing queued
  P()->CloseSocket(in);
  reader.join();
  EXPECT_EQ(result.load(), -1);
  P()->CloseSocket(out);
  EXPECT_FALSE(P()->SendBatch(out, batch.data(), 1, SockAddr{Ip("127.0.0.1"), kPort}));
}

// Linux cuts an asked receive buffer to net.core.rmem_max (and doubles it for
// its bookkeeping); a process that may administer the network is not cut.
TEST(PosixSockets, ARootReceiverHoldsMoreThanTheSystemCap) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  long cap = 0;
  FILE *f = std::fopen("/proc/sys/net/core/rmem_max", "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fscanf(f, "%ld", &cap), 1);
  std::fclose(f);
  ASSERT_GT(cap, 0);
  ASSERT_LT(cap, 64L << 20) << "a cap this large leaves nothing to show";

  Socket in = Receiver(kPort, 0);
  ASSERT_TRUE(P()->SetReceiveBuffer(in, static_cast<int>(cap * 8)));
  Socket out = P()->OpenUdpSocket();
  ASSERT_TRUE(P()->Bind(out, SockAddr{Ip("127.0.0.1"), 0}));
  // More payload than twice the cap, so a cut buffer cannot hold it all.
  constexpr size_t kSize = 1000;
  const size_t count = static_cast<size_t>(cap) * 3 / kSize;
  const std::string payload(kSize, 'x');
  std::vector<Datagram> batch(64, Datagram{payload.data(), payload.size()});
  for (size_t sent = 0; sent < count; sent += batch.size()) {
    const size_t n = std::min(batch.size(), count - sent);
    ASSERT_TRUE(P()->SendBatch(out, batch.data(), n, SockAddr{Ip("127.0.0.1"), kPort}));
  }
  char buf[kSize];
  size_t held = 0;
  while (P()->WaitReadable(in, 200) && P()->ReceiveFrom(in, buf, sizeof buf, nullptr) == static_cast<int>(kSize)) {
    ++held;
  }
  EXPECT_EQ(held, count);
  P()->CloseSocket(in);
  P()->CloseSocket(out);
}

TEST(PosixSockets, StartupsAndCleanupsAreCounted) {
  int before = PosixSocketStartupCount();
  ASSERT_TRUE(P()->SocketStartup());
  ASSERT_TRUE(P()->SocketStartup());
  EXPECT_EQ(PosixSocketStartupCount(), before + 2);
  P()->SocketCleanup();
  P()->SocketCleanup();
  EXPECT_EQ(PosixSocketStartupCount(), before);
}

TEST(PosixSockets, AFailedCallRecordsWhatItDidAndErrno) {
  Socket first = P()->OpenUdpSocket();
  Socket second = P()->OpenUdpSocket();
  ASSERT_TRUE(P()->Bind(first, SockAddr{Ip("127.0.0.1"), kPort + 1}));
  P()->ClearLastError();
  ASSERT_FALSE(P()->Bind(second, SockAddr{Ip("127.0.0.1"), kPort + 1}));
  PlatformError error = P()->LastError();
  EXPECT_EQ(error.operation, "bind to 127.0.0.1:" + std::to_string(kPort + 1));
  EXPECT_EQ(error.error_number, EADDRINUSE);

  // 192.0.2.1 (a documentation address) is no interface of this namespace.
  ASSERT_FALSE(P()->JoinGroup(second, Ip("239.1.2.3"), Ip("192.0.2.1")));
  error = P()->LastError();
  EXPECT_EQ(error.operation, "join group 239.1.2.3 on interface 192.0.2.1");
  EXPECT_EQ(error.error_number, ENODEV);  // Linux: no device has that address

  P()->CloseSocket(first);
  P()->CloseSocket(second);
  char c = 0;
  ASSERT_FALSE(P()->SendTo(second, &c, 1, SockAddr{Ip("127.0.0.1"), kPort}));
  EXPECT_EQ(P()->LastError().operation, "send on a socket that is not open");
  EXPECT_EQ(P()->LastError().error_number, EBADF);
}

}  // namespace
}  // namespace brelk
