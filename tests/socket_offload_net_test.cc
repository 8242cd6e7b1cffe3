// Segmented sends and coalesced receives of the POSIX sockets, on the
// private namespace's loopback: the datagrams that arrive are those sent,
// whatever the offloads did on the way. A plain socket with UDP_GRO (the
// observer) shows the wire's form: a segmented send reaches it as one
// buffer with its segment size, a plain send as datagrams of their own.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/posix_platform.h"

namespace brelk {
namespace {

constexpr uint16_t kPort = 27401;

uint32_t Ip(const char *text) { return inet_addr(text); }
Platform *P() { return PosixPlatform(); }
const uint32_t kGroup = Ip("235.9.4.1");

// The datagrams of a case: sizes[i] bytes, each with its own contents.
std::vector<std::string> Make(const std::vector<size_t> &sizes) {
  std::vector<std::string> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string d(sizes[i], '\0');
    for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<char>((i * 131 + k * 7) & 0xff);
    out.push_back(d);
  }
  return out;
}

std::vector<size_t> Repeat(size_t size, size_t n, std::vector<size_t> tail = {}) {
  std::vector<size_t> sizes(n, size);
  sizes.insert(sizes.end(), tail.begin(), tail.end());
  return sizes;
}

// A platform socket on the group's port, with or without coalesced receives.
Socket GroupReceiver(bool coalesced) {
  Socket s = P()->OpenUdpSocket();
  EXPECT_NE(s, kNoSocket);
  EXPECT_TRUE(P()->SetReuseAddress(s));
  EXPECT_TRUE(P()->Bind(s, SockAddr{0, kPort}));
  EXPECT_TRUE(P()->JoinGroup(s, kGroup, 0));
  if (coalesced) {
    EXPECT_TRUE(P()->EnableReceiveOffload(s));
  }
  return s;
}

Socket GroupSender(bool segmented) {
  Socket s = P()->OpenUdpSocket();
  EXPECT_NE(s, kNoSocket);
  EXPECT_TRUE(P()->Bind(s, SockAddr{Ip("127.0.0.1"), 0}));
  EXPECT_TRUE(P()->SetMulticastInterface(s, Ip("127.0.0.1")));
  EXPECT_TRUE(P()->SetMulticastTtl(s, 1));
  if (segmented) {
    EXPECT_TRUE(P()->EnableSendOffload(s));
  }
  return s;
}

// Reads want datagrams from a platform socket, max per call.
std::vector<std::string> ReceiveAll(Socket s, size_t want, size_t max) {
  constexpr size_t kStride = 2048;
  std::vector<uint8_t> bufs(kStride * max);
  std::vector<int> sizes(max);
  std::vector<SockAddr> from(max);
  std::vector<std::string> got;
  while (got.size() < want) {
    if (!P()->WaitReadable(s, 2000)) break;
    const int n = P()->ReceiveBatch(s, bufs.data(), kStride, max, sizes.data(), from.data());
    EXPECT_GE(n, 1);
    EXPECT_LE(n, static_cast<int>(max));
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(from[i].addr, Ip("127.0.0.1"));
      got.emplace_back(reinterpret_cast<char *>(bufs.data() + i * kStride), sizes[i]);
    }
  }
  return got;
}

// A plain socket with UDP_GRO on the group's port: what reaches it, buffer by
// buffer, with the segment size of a coalesced one (0 for a plain datagram).
class Observer {
 public:
  Observer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(kPort);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = kGroup;
    EXPECT_EQ(setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
    EXPECT_EQ(setsockopt(fd_, SOL_UDP, UDP_GRO, &one, sizeof one), 0);
  }
  ~Observer() { close(fd_); }

  struct Buffer {
    size_t length;
    int segment;
  };
  // Buffers until bytes in total arrived (or two seconds of silence).
  std::vector<Buffer> Take(size_t bytes) {
    std::vector<Buffer> out;
    size_t seen = 0;
    std::vector<char> buf(65536);
    while (seen < bytes) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) break;
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      msghdr h{};
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = control;
      h.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd_, &h, 0);
      if (n < 0) break;
      int segment = 0;
      for (cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
      }
      out.push_back(Buffer{static_cast<size_t>(n), segment});
      seen += static_cast<size_t>(n);
    }
    return out;
  }

 private:
  int fd_ = -1;
};

size_t TotalBytes(const std::vector<std::string> &datagrams) {
  size_t n = 0;
  for (const std::string &d : datagrams) n += d.size();
  return n;
}

bool Send(Socket s, const std::vector<std::string> &datagrams) {
  std::vector<Datagram> batch;
  for (const std::string &d : datagrams) batch.push_back(Datagram{d.data(), d.size()});
  return P()->SendBatch(s, batch.data(), batch.size(), SockAddr{kGroup, kPort});
}

// The loopback's MTU for the life of the object (the namespace is the test's
// own), back to what it was afterwards.
class LoopbackMtu {
 public:
  explicit LoopbackMtu(int mtu) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq r{};
    std::strcpy(r.ifr_name, "lo");
    EXPECT_EQ(ioctl(fd_, SIOCGIFMTU, &r), 0);
    old_ = r.ifr_mtu;
    r.ifr_mtu = mtu;
    EXPECT_EQ(ioctl(fd_, SIOCSIFMTU, &r), 0) << std::strerror(errno);
  }
  ~LoopbackMtu() {
    ifreq r{};
    std::strcpy(r.ifr_name, "lo");
    r.ifr_mtu = old_;
    ioctl(fd_, SIOCSIFMTU, &r);
    close(fd_);
  }

 private:
  int fd_ = -1;
  int old_ = 0;
};

struct Case {
  const char *name;
  std::vector<size_t> sizes;
  size_t coalesced_at_least;  // buffers the observer sees with a segment size
};

// Runs of equal datagrams that fit a frame leave as segmented sends; each
// receiver, with and without coalesced receives and whatever it takes per
// call, gets the datagrams sent, in order.
TEST(SocketOffload, SegmentedBatchesArriveAsTheDatagramsSent) {
  const std::vector<Case> cases = {
      {"equal run and a shorter last", Repeat(1114, 15, {300}), 1},
      {"more than one call", Repeat(1114, 70, {17}), 2},
      {"frame-sized and small runs", Repeat(1472, 9, Repeat(40, 5)), 2},
      {"longer one cuts a run", {500, 500, 900, 900, 900, 1, 1}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> sent = Make(c.sizes);
    Observer observer;
    Socket plain = GroupReceiver(false);
    Socket coalesced = GroupReceiver(true);
    Socket out = GroupSender(true);
    ASSERT_TRUE(Send(out, sent));

    size_t segmented = 0;
    for (const Observer::Buffer &b : observer.Take(TotalBytes(sent))) segmented += b.segment > 0 ? 1 : 0;
    EXPECT_GE(segmented, c.coalesced_at_least);
    EXPECT_EQ(ReceiveAll(plain, sent.size(), 16), sent);
    EXPECT_EQ(ReceiveAll(coalesced, sent.size(), 3), sent);
    for (Socket s : {plain, coalesced, out}) P()->CloseSocket(s);
  }
}

// A socket with coalesced receives keeps what one call had no room for: the
// next wait says so at once and single receives hand it out in order.
TEST(SocketOffload, CoalescedLeftoversWaitForTheNextCall) {
  const std::vector<std::string> sent = Make(Repeat(1000, 12, {10}));
  Socket in = GroupReceiver(true);
  Socket out = GroupSender(true);
  ASSERT_TRUE(Send(out, sent));
  std::vector<std::string> got = ReceiveAll(in, 1, 1);
  ASSERT_EQ(got.size(), 1u);
  char buf[2048];
  SockAddr from;
  while (got.size() < sent.size()) {
    ASSERT_TRUE(P()->WaitReadable(in, 0)) << "after " << got.size();
    const int n = P()->ReceiveFrom(in, buf, sizeof buf, &from);
    ASSERT_GT(n, 0);
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, sent);
  EXPECT_FALSE(P()->WaitReadable(in, 0));
  P()->CloseSocket(in);
  EXPECT_EQ(P()->ReceiveFrom(in, buf, sizeof buf, &from), -1);
  P()->CloseSocket(out);
}

// Classic data packets (1638 bytes) need two frames each: never segmented,
// even where the link would take them (the loopback's MTU is 64 KiB).
TEST(SocketOffload, ClassicDataPacketsGoOutOneByOne) {
  const std::vector<std::string> sent = Make(Repeat(1638, 20, {700}));
  Observer observer;
  Socket in = GroupReceiver(true);
  Socket out = GroupSender(true);
  ASSERT_TRUE(Send(out, sent));
  const std::vector<Observer::Buffer> seen = observer.Take(TotalBytes(sent));
  ASSERT_EQ(seen.size(), sent.size());
  for (const Observer::Buffer &b : seen) EXPECT_EQ(b.segment, 0);
  EXPECT_EQ(ReceiveAll(in, sent.size(), 16), sent);
  for (Socket s : {in, out}) P()->CloseSocket(s);
}

// A segmented send the kernel refuses (segments over the link's MTU) goes out
// datagram by datagram, and the socket stops trying; another socket still
// segments.
TEST(SocketOffload, RefusedSegmentationFallsBackAndIsRemembered) {
  LoopbackMtu mtu(1280);
  const std::vector<std::string> big = Make(Repeat(1400, 10, {500}));
  const std::vector<std::string> small = Make(Repeat(600, 10));
  Observer observer;
  Socket in = GroupReceiver(true);
  Socket out = GroupSender(true);
  ASSERT_TRUE(Send(out, big)) << P()->LastError().Text();
  EXPECT_EQ(ReceiveAll(in, big.size(), 16), big);
  observer.Take(TotalBytes(big));

  ASSERT_TRUE(Send(out, small));
  EXPECT_EQ(ReceiveAll(in, small.size(), 16), small);
  for (const Observer::Buffer &b : observer.Take(TotalBytes(small))) EXPECT_EQ(b.segment, 0);

  Socket fresh = GroupSender(true);
  ASSERT_TRUE(Send(fresh, small));
  EXPECT_EQ(ReceiveAll(in, small.size(), 16), small);
  const std::vector<Observer::Buffer> seen = observer.Take(TotalBytes(small));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].segment, 600);
  for (Socket s : {in, out, fresh}) P()->CloseSocket(s);
}

// BRELK_NO_GSO / BRELK_NO_GRO turn the offloads off ("0" does not).
TEST(SocketOffload, TheEnvironmentTurnsEachOffloadOff) {
  struct Row {
    const char *variable;
    const char *value;
    bool on;
  };
  for (const Row &row : {Row{"BRELK_NO_GSO", "1", false}, Row{"BRELK_NO_GSO", "0", true},
                         Row{"BRELK_NO_GRO", "1", false}, Row{"BRELK_NO_GRO", "0", true}}) {
    SCOPED_TRACE(std::string(row.variable) + "=" + row.value);
    ASSERT_EQ(setenv(row.variable, row.value, 1), 0);
    Socket s = P()->OpenUdpSocket();
    const bool send = std::string(row.variable) == "BRELK_NO_GSO";
    EXPECT_EQ(send ? P()->EnableSendOffload(s) : P()->EnableReceiveOffload(s), row.on);
    EXPECT_EQ(send ? P()->EnableReceiveOffload(s) : P()->EnableSendOffload(s), true);
    P()->CloseSocket(s);
    unsetenv(row.variable);
  }
}

}  // namespace
}  // namespace brelk
