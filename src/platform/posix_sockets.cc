// Sockets of the POSIX platform. Handles index a table of descriptors; each
// call holds a reference on its entry so that CloseSocket from another thread
// never lets a descriptor number be reused under a running call: the close
// shuts the socket down (which wakes a blocked receive) and the descriptor is
// released when the last call on it has returned.
//
// Offloads: a socket with segmented sends hands runs of equal datagrams to
// the kernel as one UDP_SEGMENT send; a socket with coalesced receives
// (UDP_GRO) reads into buffers of its own, big enough for anything the kernel
// coalesces, and hands the datagrams cut apart to the caller. Either is
// turned off for the process by BRELK_NO_GSO=1 / BRELK_NO_GRO=1 in the
// environment, to measure what it gives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/posix_platform.h"
#include "platform/udp_offload_plan.h"

namespace brelk {
namespace {

std::atomic<int> g_startups{0};

// The datagrams of coalesced receives that the caller has not taken yet.
// One receive at a time fills it (mu); ready is read without the lock.
struct CoalescedQueue {
  // A slot holds the largest buffer the kernel coalesces (64 KiB); as many
  // slots as a receive loop takes datagrams in one call when nothing is
  // coalesced.
  static constexpr size_t kSlots = 16;
  static constexpr size_t kSlotBytes = 65536;
  struct Piece {
    size_t offset = 0;
    size_t size = 0;
    SockAddr from;
  };
  std::mutex mu;
  std::atomic<size_t> ready{0};
  // kSlots * kSlotBytes, made at the first receive and left unwritten: only
  // the pages the kernel fills take memory.
  std::unique_ptr<uint8_t[]> area;
  std::vector<Piece> pieces;
  size_t next = 0;
};

struct SocketEntry {
  int fd = -1;
  int in_flight = 0;
  bool closed = false;
  std::atomic<bool> segmented_sends{false};
  std::unique_ptr<CoalescedQueue> coalesced;  // set once, kept until erased
};

struct SocketTable {
  std::mutex mu;
  Socket next = 1;
  std::map<Socket, SocketEntry> entries;
};

SocketTable &Table() {
  static SocketTable *table = new SocketTable;  // outlives every static user
  return *table;
}

// A reference on an open socket for the duration of one call.
class SocketRef {
 public:
  explicit SocketRef(Socket s) : s_(s) {
    SocketTable &t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.entries.find(s);
    if (it == t.entries.end() || it->second.closed) return;
    ++it->second.in_flight;
    fd_ = it->second.fd;
    entry_ = &it->second;
    coalesced_ = it->second.coalesced.get();
  }
  ~SocketRef() {
    if (fd_ < 0) return;
    SocketTable &t = Table();
    int to_close = -1;
    {
      std::lock_guard<std::mutex> lock(t.mu);
      auto it = t.entries.find(s_);
      if (--it->second.in_flight == 0 && it->second.closed) {
        to_close = it->second.fd;
        t.entries.erase(it);
      }
    }
    if (to_close >= 0) close(to_close);
  }
  SocketRef(const SocketRef &) = delete;
  SocketRef &operator=(const SocketRef &) = delete;

  int fd() const { return fd_; }
  // The table's entry; valid while this reference lives (fd() >= 0).
  SocketEntry *entry() const { return entry_; }
  // The socket's coalesced-receive queue as it was when the call began.
  CoalescedQueue *coalesced() const { return coalesced_; }
  // True once CloseSocket ran, also while this call still holds the entry.
  bool Closed() const {
    SocketTable &t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.entries.find(s_);
    return it == t.entries.end() || it->second.closed;
  }

 private:
  const Socket s_;
  int fd_ = -1;
  SocketEntry *entry_ = nullptr;
  CoalescedQueue *coalesced_ = nullptr;
};

// The record of a call on a socket that is not open (never opened, or
// closed by another thread).
bool NotOpen(const char *operation) {
  RecordPosixError(std::string(operation) + " on a socket that is not open", EBADF);
  return false;
}

bool SetIntOption(Socket s, int level, int name, int value, const char *what) {
  SocketRef ref(s);
  if (ref.fd() < 0) return NotOpen(what);
  if (setsockopt(ref.fd(), level, name, &value, sizeof value) == 0) return true;
  RecordPosixError(std::string(what) + " to " + std::to_string(value), errno);
  return false;
}

sockaddr_in ToSockaddr(const SockAddr &a) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = a.addr;
  sin.sin_port = htons(a.port);
  return sin;
}

bool Membership(Socket s, int option, uint32_t group, uint32_t iface) {
  const char *what = option == IP_ADD_MEMBERSHIP ? "join group " : "leave group ";
  SocketRef ref(s);
  if (ref.fd() < 0) return option == IP_ADD_MEMBERSHIP ? NotOpen(what) : false;
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = group;
  mreq.imr_interface.s_addr = iface;
  if (setsockopt(ref.fd(), IPPROTO_IP, option, &mreq, sizeof mreq) == 0) return true;
  // Leaving is a step of a teardown: its failure would hide the one that
  // caused the teardown.
  if (option == IP_ADD_MEMBERSHIP) {
    RecordPosixError(what + AddressText(group) + " on interface " + AddressText(iface), errno);
  }
  return false;
}

// True when the environment turns an offload off (set and not "0").
bool TurnedOff(const char *variable) {
  const char *value = std::getenv(variable);
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// The errors by which a kernel refuses a segmented send it cannot make (no
// such option, a segment over the path's MTU, a device without checksum
// offload): the datagrams then go out one by one, and a datagram that is
// itself at fault fails on its own.
bool RefusesSegmentation(int err) {
  return err == EINVAL || err == EMSGSIZE || err == ENOPROTOOPT || err == EIO ||
         err == EOPNOTSUPP;
}

// Readies n messages for recvmmsg: message i reads into buffers + i *
// stride (stride bytes) and its sender's address into sins[i].
void PointMessagesAt(mmsghdr *msgs, iovec *iovs, sockaddr_in *sins, size_t n, uint8_t *buffers,
                     size_t stride) {
  for (size_t i = 0; i < n; ++i) {
    iovs[i].iov_base = buffers + i * stride;
    iovs[i].iov_len = stride;
    msgs[i] = mmsghdr{};
    sins[i] = sockaddr_in{};
    msgs[i].msg_hdr.msg_name = &sins[i];
    msgs[i].msg_hdr.msg_namelen = sizeof sins[i];
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
}

// Fills the queue from the socket when it is empty (waiting for the first
// datagram as recvmmsg does) and hands up to max datagrams to the caller,
// each cut at stride bytes. -1 as ReceiveBatch.
int ReceiveCoalesced(const SocketRef &ref, CoalescedQueue &q, uint8_t *buffers, size_t stride,
                     size_t max, int *sizes, SockAddr *from) {
  constexpr size_t kSlots = CoalescedQueue::kSlots;
  constexpr size_t kSlotBytes = CoalescedQueue::kSlotBytes;
  std::lock_guard<std::mutex> lock(q.mu);
  if (q.next == q.pieces.size()) {
    if (!q.area) q.area = std::make_unique_for_overwrite<uint8_t[]>(kSlots * kSlotBytes);
    mmsghdr msgs[kSlots];
    iovec iovs[kSlots];
    sockaddr_in sins[kSlots];
    union Control {
      cmsghdr align;
      char bytes[CMSG_SPACE(sizeof(int))];
    } controls[kSlots];
    PointMessagesAt(msgs, iovs, sins, kSlots, q.area.get(), kSlotBytes);
    for (size_t i = 0; i < kSlots; ++i) {
      msgs[i].msg_hdr.msg_control = controls[i].bytes;
      msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
    }
    int got;
    do {
      got = recvmmsg(ref.fd(), msgs, static_cast<unsigned>(kSlots), MSG_WAITFORONE, nullptr);
    } while (got < 0 && errno == EINTR);
    // As in ReceiveBatch; a non-blocking socket with nothing queued is no
    // failure worth a record.
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && !ref.Closed()) {
      RecordPosixError("receive", errno);
    }
    if (got <= 0 || ref.Closed()) return -1;
    q.pieces.clear();
    q.next = 0;
    for (int i = 0; i < got; ++i) {
      msghdr &h = msgs[i].msg_hdr;
      size_t segment = 0;
      for (cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int value = 0;
          std::memcpy(&value, CMSG_DATA(c), sizeof value);
          segment = value > 0 ? static_cast<size_t>(value) : 0;
        }
      }
      const size_t length = std::min<size_t>(msgs[i].msg_len, kSlotBytes);
      const bool truncated = (h.msg_flags & MSG_TRUNC) != 0;
      const size_t count = CoalescedCount(length, segment, truncated);
      const SockAddr source{sins[i].sin_addr.s_addr, ntohs(sins[i].sin_port)};
      for (size_t k = 0; k < count; ++k) {
        const size_t offset = k * segment;
        const size_t size = segment == 0 ? length : std::min(segment, length - offset);
        q.pieces.push_back(
            CoalescedQueue::Piece{static_cast<size_t>(i) * kSlotBytes + offset, size, source});
      }
    }
    if (q.pieces.empty()) {
      q.ready.store(0);
      return -1;
    }
  }
  const size_t n = std::min(max, q.pieces.size() - q.next);
  for (size_t i = 0; i < n; ++i) {
    const CoalescedQueue::Piece &piece = q.pieces[q.next + i];
    const size_t size = std::min(piece.size, stride);
    std::memcpy(buffers + i * stride, q.area.get() + piece.offset, size);
    sizes[i] = static_cast<int>(size);
    if (from != nullptr) from[i] = piece.from;
  }
  q.next += n;
  q.ready.store(q.pieces.size() - q.next);
  return static_cast<int>(n);
}

}  // namespace

int PosixSocketStartupCount() { return g_startups.load(); }

bool PosixPlatformImpl::SocketStartup() {
  g_startups.fetch_add(1);
  return true;
}

void PosixPlatformImpl::SocketCleanup() {
  int n = g_startups.load();
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
  }
}

Socket PosixPlatformImpl::OpenUdpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    RecordPosixError("open a UDP socket", errno);
    return kNoSocket;
  }
  // Without this Linux delivers every group any socket on the host joined to
  // a socket bound to the any-address.
  int zero = 0;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0) {
    RecordPosixError("turn IP_MULTICAST_ALL off", errno);
    close(fd);
    return kNoSocket;
  }
  SocketTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  Socket s = t.next++;
  t.entries[s].fd = fd;
  return s;
}

bool PosixPlatformImpl::SetReuseAddress(Socket s) {
  return SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1, "set SO_REUSEADDR");
}

bool PosixPlatformImpl::SetReceiveBuffer(Socket s, int bytes) {
  // SO_RCVBUF is cut to net.core.rmem_max; a process allowed to administer
  // the network (root) gets the size it asks for.
  SocketRef ref(s);
  if (ref.fd() >= 0 && setsockopt(ref.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return true;
  return SetIntOption(s, SOL_SOCKET, SO_RCVBUF, bytes, "set SO_RCVBUF");
}

bool PosixPlatformImpl::Bind(Socket s, const SockAddr &local) {
  SocketRef ref(s);
  if (ref.fd() < 0) return NotOpen("bind");
  sockaddr_in sin = ToSockaddr(local);
  if (bind(ref.fd(), reinterpret_cast<const sockaddr *>(&sin), sizeof sin) == 0) return true;
  RecordPosixError("bind to " + AddressText(local), errno);
  return false;
}

bool PosixPlatformImpl::SetMulticastInterface(Socket s, uint32_t iface) {
  SocketRef ref(s);
  if (ref.fd() < 0) return NotOpen("set the multicast interface");
  in_addr addr{};
  addr.s_addr = iface;
  if (setsockopt(ref.fd(), IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof addr) == 0) return true;
  RecordPosixError("set the multicast interface to " + AddressText(iface), errno);
  return false;
}

bool PosixPlatformImpl::JoinGroup(Socket s, uint32_t group, uint32_t iface) {
  return Membership(s, IP_ADD_MEMBERSHIP, group, iface);
}

bool PosixPlatformImpl::LeaveGroup(Socket s, uint32_t group, uint32_t iface) {
  return Membership(s, IP_DROP_MEMBERSHIP, group, iface);
}

bool PosixPlatformImpl::SetMulticastTtl(Socket s, int ttl) {
  return SetIntOption(s, IPPROTO_IP, IP_MULTICAST_TTL, ttl, "set IP_MULTICAST_TTL");
}

bool PosixPlatformImpl::SourceAddressTowards(const SockAddr &to, uint32_t *local) {
  // A connected datagram socket has its source chosen by the routes;
  // nothing is sent.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = to.addr;
  peer.sin_port = htons(to.port);
  sockaddr_in self{};
  socklen_t length = sizeof self;
  const bool known = connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr *>(&self), &length) == 0 &&
                     self.sin_addr.s_addr != 0;
  if (known) *local = self.sin_addr.s_addr;
  close(fd);
  return known;
}

bool PosixPlatformImpl::SetNonBlocking(Socket s) {
  SocketRef ref(s);
  if (ref.fd() < 0) return NotOpen("make a socket non-blocking");
  int flags = fcntl(ref.fd(), F_GETFL);
  if (flags >= 0 && fcntl(ref.fd(), F_SETFL, flags | O_NONBLOCK) == 0) return true;
  RecordPosixError("make a socket non-blocking", errno);
  return false;
}

bool PosixPlatformImpl::SendTo(Socket s, const void *data, size_t n, const SockAddr &to) {
  SocketRef ref(s);
  if (ref.fd() < 0) return NotOpen("send");
  sockaddr_in sin = ToSockaddr(to);
  ssize_t sent;
  do {
    sent = sendto(ref.fd(), data, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&sin),
                  sizeof sin);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0 && static_cast<size_t>(sent) == n) return true;
  // A short datagram has no errno of its own: EMSGSIZE says what happened.
  const int err = sent < 0 ? errno : EMSGSIZE;
  RecordPosixError(
      "send " + std::to_string(static_cast<unsigned>(n)) + " bytes to " + AddressText(to), err);
  return false;
}

// The probe asks for the option's value: a kernel without segmentation
// offload does not know it (and would ignore the control message of a send,
// sending the run as one big datagram).
bool PosixPlatformImpl::EnableSendOffload(Socket s) {
  SocketRef ref(s);
  if (ref.fd() < 0 || TurnedOff("BRELK_NO_GSO")) return false;
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(ref.fd(), SOL_UDP, UDP_SEGMENT, &value, &len) != 0) return false;
  ref.entry()->segmented_sends.store(true);
  return true;
}

bool PosixPlatformImpl::EnableReceiveOffload(Socket s) {
  SocketRef ref(s);
  if (ref.fd() < 0 || TurnedOff("BRELK_NO_GRO")) return false;
  if (ref.coalesced() != nullptr) return true;
  const int one = 1;
  if (setsockopt(ref.fd(), SOL_UDP, UDP_GRO, &one, sizeof one) != 0) return false;
  SocketTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (!ref.entry()->coalesced) ref.entry()->coalesced = std::make_unique<CoalescedQueue>();
  return true;
}

// One sendmmsg call carries up to kBatchMax datagrams: one system call for
// the lot instead of one per datagram. With segmented sends, a run of equal
// datagrams is one message of that call, which the kernel cuts into the
// datagrams after it has routed and built the headers once.
bool PosixPlatformImpl::SendBatch(Socket s, const Datagram *datagrams, size_t count,
                                  const SockAddr &to) {
  constexpr size_t kBatchMax = 64;
  SocketRef ref(s);
  if (ref.fd() < 0) return NotOpen("send");
  sockaddr_in sin = ToSockaddr(to);
  mmsghdr msgs[kBatchMax];
  iovec iovs[kBatchMax];
  OffloadSend sends[kBatchMax];
  size_t totals[kBatchMax];
  union Control {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(uint16_t))];
  } controls[kBatchMax];
  size_t done = 0;
  while (done < count) {
    const bool segmented = ref.entry()->segmented_sends.load();
    const size_t end = std::min(count, done + kBatchMax);
    size_t m = 0;
    for (size_t i = done; i < end; i += sends[m].count, ++m) {
      sends[m] = segmented ? NextOffloadSend(datagrams, end, i) : OffloadSend{i, 1, 0};
      totals[m] = 0;
      for (size_t k = 0; k < sends[m].count; ++k) {
        iovec &iov = iovs[i - done + k];
        iov.iov_base = const_cast<void *>(datagrams[i + k].data);
        iov.iov_len = datagrams[i + k].size;
        totals[m] += iov.iov_len;
      }
      msgs[m] = mmsghdr{};
      msghdr &h = msgs[m].msg_hdr;
      h.msg_name = &sin;
      h.msg_namelen = sizeof sin;
      h.msg_iov = &iovs[i - done];
      h.msg_iovlen = sends[m].count;
      if (sends[m].segment != 0) {
        h.msg_control = controls[m].bytes;
        h.msg_controllen = sizeof controls[m].bytes;
        cmsghdr *c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment = static_cast<uint16_t>(sends[m].segment);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
    }
    const int sent = sendmmsg(ref.fd(), msgs, static_cast<unsigned>(m), MSG_NOSIGNAL);
    if (sent <= 0) {
      if (sent < 0 && errno == EINTR) continue;
      const int err = sent < 0 ? errno : EAGAIN;
      // Nothing of a refused segmented send left: the socket sends its
      // datagrams one by one from now on, starting with these.
      if (sent < 0 && sends[0].segment != 0 && RefusesSegmentation(err)) {
        ref.entry()->segmented_sends.store(false);
        continue;
      }
      RecordPosixError("send " + std::to_string(static_cast<unsigned>(end - done)) +
                           " datagrams to " + AddressText(to),
                       err);
      return false;
    }
    for (int i = 0; i < sent; ++i) {
      if (msgs[i].msg_len != totals[i]) {
        RecordPosixError("send a datagram to " + AddressText(to), EMSGSIZE);
        return false;
      }
    }
    done = sends[sent - 1].first + sends[sent - 1].count;
  }
  return true;
}

int PosixPlatformImpl::ReceiveFrom(Socket s, void *buf, size_t cap, SockAddr *from) {
  SocketRef ref(s);
  if (ref.fd() < 0) {
    NotOpen("receive");
    return -1;
  }
  if (ref.coalesced() != nullptr) {
    int size = 0;
    const int got =
        ReceiveCoalesced(ref, *ref.coalesced(), static_cast<uint8_t *>(buf), cap, 1, &size, from);
    return got == 1 ? size : -1;
  }
  sockaddr_in sin{};
  socklen_t len;
  ssize_t got;
  do {
    len = sizeof sin;
    got = recvfrom(ref.fd(), buf, cap, 0, reinterpret_cast<sockaddr *>(&sin), &len);
  } while (got < 0 && errno == EINTR);
  // A socket shut down by CloseSocket reads as an empty datagram; that is a
  // failure, not data. A non-blocking socket with nothing queued is no
  // failure worth a record.
  if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && !ref.Closed()) {
    RecordPosixError("receive", errno);
  }
  if (got < 0 || ref.Closed()) return -1;
  if (from != nullptr) {
    from->addr = sin.sin_addr.s_addr;
    from->port = ntohs(sin.sin_port);
  }
  return static_cast<int>(got);
}

// One recvmmsg call takes everything already queued, up to kBatchMax
// datagrams, after waiting for the first.
int PosixPlatformImpl::ReceiveBatch(Socket s, uint8_t *buffers, size_t stride, size_t max,
                                    int *sizes, SockAddr *from) {
  constexpr size_t kBatchMax = 64;
  SocketRef ref(s);
  if (ref.fd() < 0) {
    NotOpen("receive");
    return -1;
  }
  const size_t n = std::min(max, kBatchMax);
  if (n == 0) return 0;
  if (ref.coalesced() != nullptr) {
    return ReceiveCoalesced(ref, *ref.coalesced(), buffers, stride, n, sizes, from);
  }
  mmsghdr msgs[kBatchMax];
  iovec iovs[kBatchMax];
  sockaddr_in sins[kBatchMax];
  PointMessagesAt(msgs, iovs, sins, n, buffers, stride);
  int got;
  do {
    got = recvmmsg(ref.fd(), msgs, static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
  } while (got < 0 && errno == EINTR);
  // A socket shut down by CloseSocket reads as an empty datagram; that is a
  // failure, not data.
  if (got < 0 && !ref.Closed()) RecordPosixError("receive", errno);
  if (got <= 0 || ref.Closed()) return -1;
  for (int i = 0; i < got; ++i) {
    sizes[i] = static_cast<int>(std::min<size_t>(msgs[i].msg_len, stride));
    from[i].addr = sins[i].sin_addr.s_addr;
    from[i].port = ntohs(sins[i].sin_port);
  }
  return got;
}

bool PosixPlatformImpl::WaitReadable(Socket s, uint32_t timeout_ms) {
  SocketRef ref(s);
  if (ref.fd() < 0) return NotOpen("wait for a datagram");
  if (ref.coalesced() != nullptr && ref.coalesced()->ready.load() > 0) return !ref.Closed();
  pollfd p{};
  p.fd = ref.fd();
  p.events = POLLIN;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int r;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int timeout =
        left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 0x7fffffff));
    r = poll(&p, 1, timeout);
    if (r >= 0 || errno != EINTR) break;
  }
  if (r < 0) RecordPosixError("wait for a datagram", errno);
  return r > 0 && (p.revents & POLLIN) != 0 && !ref.Closed();
}

void PosixPlatformImpl::CloseSocket(Socket s) {
  SocketTable &t = Table();
  int to_close = -1;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.entries.find(s);
    if (it == t.entries.end() || it->second.closed) return;
    it->second.closed = true;
    // Wakes receives and polls blocked in other threads, also on an
    // unconnected datagram socket (the call itself reports ENOTCONN).
    shutdown(it->second.fd, SHUT_RDWR);
    if (it->second.in_flight == 0) {
      to_close = it->second.fd;
      t.entries.erase(it);
    }
  }
  if (to_close >= 0) close(to_close);
}

}  // namespace brelk
