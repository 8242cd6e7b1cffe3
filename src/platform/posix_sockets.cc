// Sockets of the POSIX platform. Handles index a table of descriptors; each
// call holds a reference on its entry so that CloseSocket from another thread
// never lets a descriptor number be reused under a running call: the close
// shuts the socket down (which wakes a blocked receive) and the descriptor is
// released when the last call on it has returned.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include "platform/posix_platform.h"

namespace brelk {
namespace {

std::atomic<int> g_startups{0};

struct SocketEntry {
  int fd = -1;
  int in_flight = 0;
  bool closed = false;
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

// One sendmmsg call carries up to kBatchMax datagrams: one system call for
// the lot instead of one per datagram.
bool PosixPlatformImpl::SendBatch(Socket s, const Datagram *datagrams, size_t count,
                                  const SockAddr &to) {
  constexpr size_t kBatchMax = 64;
  SocketRef ref(s);
  if (ref.fd() < 0) return NotOpen("send");
  sockaddr_in sin = ToSockaddr(to);
  mmsghdr msgs[kBatchMax];
  iovec iovs[kBatchMax];
  size_t done = 0;
  while (done < count) {
    const size_t n = std::min(count - done, kBatchMax);
    for (size_t i = 0; i < n; ++i) {
      iovs[i].iov_base = const_cast<void *>(datagrams[done + i].data);
      iovs[i].iov_len = datagrams[done + i].size;
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &sin;
      msgs[i].msg_hdr.msg_namelen = sizeof sin;
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = sendmmsg(ref.fd(), msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (sent <= 0) {
      if (sent < 0 && errno == EINTR) continue;
      const int err = sent < 0 ? errno : EAGAIN;
      RecordPosixError("send " + std::to_string(static_cast<unsigned>(n)) + " datagrams to " +
                           AddressText(to),
                       err);
      return false;
    }
    for (int i = 0; i < sent; ++i) {
      if (msgs[i].msg_len != datagrams[done + static_cast<size_t>(i)].size) {
        RecordPosixError("send a datagram to " + AddressText(to), EMSGSIZE);
        return false;
      }
    }
    done += static_cast<size_t>(sent);
  }
  return true;
}

int PosixPlatformImpl::ReceiveFrom(Socket s, void *buf, size_t cap, SockAddr *from) {
  SocketRef ref(s);
  if (ref.fd() < 0) {
    NotOpen("receive");
    return -1;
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
  mmsghdr msgs[kBatchMax];
  iovec iovs[kBatchMax];
  sockaddr_in sins[kBatchMax];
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
