// Sockets of the Windows platform (Winsock 2.2). Handles index a table of
// entries; each call holds a reference on its entry so that CloseSocket from
// another thread never lets a SOCKET value be reused under a running call.
//
// Closing a socket does not wake a thread blocked in recvfrom on every
// Windows version, so no call blocks in Winsock: every socket is tied to an
// event with WSAEventSelect (which also makes it non-blocking), and a
// blocking receive waits for either that event or the entry's "closed"
// event, which CloseSocket signals. The SOCKET itself is closed when the last
// call on it has returned.
#include "platform/windows_api.h"

#include <mswsock.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "platform/windows_platform.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace brelk {
namespace {

std::atomic<int> g_startups{0};

struct SocketEntry {
  SOCKET sock = INVALID_SOCKET;
  WSAEVENT readable = WSA_INVALID_EVENT;  // FD_READ of sock
  HANDLE closed_event = nullptr;          // manual reset; set by CloseSocket
  int in_flight = 0;
  bool closed = false;
  bool non_blocking = false;  // SetNonBlocking: receives do not wait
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

void Release(const SocketEntry &e) {
  if (e.sock != INVALID_SOCKET) closesocket(e.sock);
  if (e.readable != WSA_INVALID_EVENT) WSACloseEvent(e.readable);
  if (e.closed_event != nullptr) CloseHandle(e.closed_event);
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
    sock_ = it->second.sock;
    readable_ = it->second.readable;
    closed_event_ = it->second.closed_event;
    non_blocking_ = it->second.non_blocking;
  }
  ~SocketRef() {
    if (sock_ == INVALID_SOCKET) return;
    SocketTable &t = Table();
    SocketEntry to_release;
    bool release = false;
    {
      std::lock_guard<std::mutex> lock(t.mu);
      auto it = t.entries.find(s_);
      if (--it->second.in_flight == 0 && it->second.closed) {
        to_release = it->second;
        release = true;
        t.entries.erase(it);
      }
    }
    if (release) Release(to_release);
  }
  SocketRef(const SocketRef &) = delete;
  SocketRef &operator=(const SocketRef &) = delete;

  bool open() const { return sock_ != INVALID_SOCKET; }
  SOCKET sock() const { return sock_; }
  bool non_blocking() const { return non_blocking_; }
  bool Closed() const { return WaitForSingleObject(closed_event_, 0) == WAIT_OBJECT_0; }
  // Waits until a datagram may have come, the socket is closed or
  // timeout_ms passed; false when the socket was closed.
  bool Wait(DWORD timeout_ms) const {
    HANDLE handles[2] = {closed_event_, readable_};
    const DWORD r = WaitForMultipleObjects(2, handles, FALSE, timeout_ms);
    return r != WAIT_OBJECT_0 && !Closed();
  }
  // Waits until the socket can send or timeout_ms passed.
  void WaitWritable(long timeout_ms) const {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock_, &set);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    select(0, nullptr, &set, nullptr, &tv);
  }
  void ResetReadable() const { WSAResetEvent(readable_); }

 private:
  const Socket s_;
  SOCKET sock_ = INVALID_SOCKET;
  WSAEVENT readable_ = WSA_INVALID_EVENT;
  HANDLE closed_event_ = nullptr;
  bool non_blocking_ = false;
};

bool NotOpen(const char *operation) {
  RecordWindowsError(std::string(operation) + " on a socket that is not open", WSAENOTSOCK);
  return false;
}

bool SetIntOption(Socket s, int level, int name, int value, const char *what) {
  SocketRef ref(s);
  if (!ref.open()) return NotOpen(what);
  if (setsockopt(ref.sock(), level, name, reinterpret_cast<const char *>(&value), sizeof value) ==
      0)
    return true;
  RecordWindowsError(std::string(what) + " to " + std::to_string(value), WSAGetLastError());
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
  const bool join = option == IP_ADD_MEMBERSHIP;
  const char *what = join ? "join group " : "leave group ";
  SocketRef ref(s);
  if (!ref.open()) return join ? NotOpen(what) : false;
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = group;
  mreq.imr_interface.s_addr = iface;
  if (setsockopt(ref.sock(), IPPROTO_IP, option, reinterpret_cast<const char *>(&mreq),
                 sizeof mreq) == 0)
    return true;
  // Leaving is a step of a teardown: its failure would hide the one that
  // caused the teardown.
  if (join) {
    RecordWindowsError(
        what + WindowsAddressText(group) + " on interface " + WindowsAddressText(iface),
        WSAGetLastError());
  }
  return false;
}

}  // namespace

int WindowsSocketStartupCount() { return g_startups.load(); }

std::string WindowsAddressText(uint32_t addr) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = addr;
  if (inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return "?";
  return buf;
}

std::string WindowsAddressText(const SockAddr &addr) {
  return WindowsAddressText(addr.addr) + ":" + std::to_string(addr.port);
}

bool WindowsPlatformImpl::SocketStartup() {
  WSADATA data;
  const int r = WSAStartup(MAKEWORD(2, 2), &data);
  if (r != 0) {
    RecordWindowsError("start Winsock 2.2", static_cast<unsigned long>(r));
    return false;
  }
  g_startups.fetch_add(1);
  return true;
}

void WindowsPlatformImpl::SocketCleanup() {
  int n = g_startups.load();
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
  }
  // Never under the loader lock (at unload): Winsock must not be cleaned
  // up from there.
  if (n > 0 && !WindowsUnloading()) WSACleanup();
}

Socket WindowsPlatformImpl::OpenUdpSocket() {
  SOCKET sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (sock == INVALID_SOCKET) {
    RecordWindowsError("open a UDP socket", WSAGetLastError());
    return kNoSocket;
  }
  // Programs the host starts do not inherit the library's sockets.
  SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
  SocketEntry e;
  e.sock = sock;
  // A datagram sent to a port nobody listens on would otherwise make the
  // next receive fail with WSAECONNRESET.
  BOOL report_reset = FALSE;
  DWORD returned = 0;
  WSAIoctl(sock, SIO_UDP_CONNRESET, &report_reset, sizeof report_reset, nullptr, 0, &returned,
           nullptr, nullptr);
  e.readable = WSACreateEvent();
  e.closed_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (e.readable == WSA_INVALID_EVENT || e.closed_event == nullptr) {
    RecordWindowsError("make the events of a socket", GetLastError());
    Release(e);
    return kNoSocket;
  }
  if (WSAEventSelect(sock, e.readable, FD_READ) != 0) {
    RecordWindowsError("tie a socket to its event", WSAGetLastError());
    Release(e);
    return kNoSocket;
  }
  SocketTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  Socket s = t.next++;
  t.entries[s] = e;
  return s;
}

bool WindowsPlatformImpl::SetReuseAddress(Socket s) {
  return SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1, "set SO_REUSEADDR");
}

bool WindowsPlatformImpl::SetReceiveBuffer(Socket s, int bytes) {
  return SetIntOption(s, SOL_SOCKET, SO_RCVBUF, bytes, "set SO_RCVBUF");
}

bool WindowsPlatformImpl::Bind(Socket s, const SockAddr &local) {
  SocketRef ref(s);
  if (!ref.open()) return NotOpen("bind");
  sockaddr_in sin = ToSockaddr(local);
  if (bind(ref.sock(), reinterpret_cast<const sockaddr *>(&sin), sizeof sin) == 0) return true;
  RecordWindowsError("bind to " + WindowsAddressText(local), WSAGetLastError());
  return false;
}

bool WindowsPlatformImpl::SetMulticastInterface(Socket s, uint32_t iface) {
  SocketRef ref(s);
  if (!ref.open()) return NotOpen("set the multicast interface");
  in_addr addr{};
  addr.s_addr = iface;
  if (setsockopt(ref.sock(), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char *>(&addr),
                 sizeof addr) == 0)
    return true;
  RecordWindowsError("set the multicast interface to " + WindowsAddressText(iface),
                     WSAGetLastError());
  return false;
}

bool WindowsPlatformImpl::JoinGroup(Socket s, uint32_t group, uint32_t iface) {
  return Membership(s, IP_ADD_MEMBERSHIP, group, iface);
}

bool WindowsPlatformImpl::LeaveGroup(Socket s, uint32_t group, uint32_t iface) {
  return Membership(s, IP_DROP_MEMBERSHIP, group, iface);
}

bool WindowsPlatformImpl::SetMulticastTtl(Socket s, int ttl) {
  return SetIntOption(s, IPPROTO_IP, IP_MULTICAST_TTL, ttl, "set IP_MULTICAST_TTL");
}

bool WindowsPlatformImpl::SetNonBlocking(Socket s) {
  // Winsock sockets here never block; the flag tells receives not to wait.
  SocketTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.entries.find(s);
  if (it == t.entries.end() || it->second.closed) return NotOpen("make a socket non-blocking");
  it->second.non_blocking = true;
  return true;
}

bool WindowsPlatformImpl::SendTo(Socket s, const void *data, size_t n, const SockAddr &to) {
  SocketRef ref(s);
  if (!ref.open()) return NotOpen("send");
  if (n > 0x7fffffff) {
    RecordWindowsError("send " + std::to_string(n) + " bytes", WSAEMSGSIZE);
    return false;
  }
  sockaddr_in sin = ToSockaddr(to);
  for (;;) {
    const int sent = sendto(ref.sock(), static_cast<const char *>(data), static_cast<int>(n), 0,
                            reinterpret_cast<const sockaddr *>(&sin), sizeof sin);
    if (sent >= 0 && static_cast<size_t>(sent) == n) return true;
    const int err = sent < 0 ? WSAGetLastError() : WSAEMSGSIZE;
    if (err == WSAEWOULDBLOCK) {
      // The send buffer is full. The socket's event belongs to receives,
      // so the wait is a select, short enough to notice a close.
      ref.WaitWritable(50);
      if (!ref.Closed()) continue;
      return NotOpen("send");
    }
    RecordWindowsError(
        "send " + std::to_string(static_cast<unsigned>(n)) + " bytes to " + WindowsAddressText(to),
        static_cast<unsigned long>(err));
    return false;
  }
}

int WindowsPlatformImpl::ReceiveFrom(Socket s, void *buf, size_t cap, SockAddr *from) {
  SocketRef ref(s);
  if (!ref.open()) {
    NotOpen("receive");
    return -1;
  }
  const int len = static_cast<int>(std::min<size_t>(cap, 0x7fffffff));
  for (;;) {
    // Reset before the try: a datagram that comes after a try that found
    // nothing signals the event again (recvfrom re-enables FD_READ).
    ref.ResetReadable();
    sockaddr_in sin{};
    int sin_len = sizeof sin;
    int got = recvfrom(ref.sock(), static_cast<char *>(buf), len, 0,
                       reinterpret_cast<sockaddr *>(&sin), &sin_len);
    int err = got < 0 ? WSAGetLastError() : 0;
    // A datagram longer than the buffer is cut, as on other systems.
    if (got < 0 && err == WSAEMSGSIZE) {
      got = len;
      err = 0;
    }
    if (ref.Closed()) return -1;
    if (got >= 0) {
      if (from != nullptr) {
        from->addr = sin.sin_addr.s_addr;
        from->port = ntohs(sin.sin_port);
      }
      return got;
    }
    if (err == WSAECONNRESET) continue;  // a stale ICMP report, not a failure
    if (err != WSAEWOULDBLOCK) {
      RecordWindowsError("receive", static_cast<unsigned long>(err));
      return -1;
    }
    // A non-blocking socket with nothing queued is no failure worth a record.
    if (ref.non_blocking()) return -1;
    // Another thread's wait on the same socket may have reset the event
    // after this datagram signalled it: the wait is cut into slices so that
    // such a race costs a slice, never the datagram.
    if (!ref.Wait(100)) return -1;
  }
}

bool WindowsPlatformImpl::WaitReadable(Socket s, uint32_t timeout_ms) {
  SocketRef ref(s);
  if (!ref.open()) return NotOpen("wait for a datagram");
  const uint64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    ref.ResetReadable();
    fd_set set;
    FD_ZERO(&set);
    FD_SET(ref.sock(), &set);
    timeval zero{0, 0};
    const int r = select(0, &set, nullptr, nullptr, &zero);
    if (r == SOCKET_ERROR) {
      if (ref.Closed()) return false;
      RecordWindowsError("wait for a datagram", WSAGetLastError());
      return false;
    }
    if (r > 0) return !ref.Closed();
    const uint64_t now = NowMs();
    if (now >= deadline) return false;
    if (!ref.Wait(static_cast<DWORD>(std::min<uint64_t>(deadline - now, 100)))) return false;
  }
}

void WindowsPlatformImpl::CloseSocket(Socket s) {
  SocketTable &t = Table();
  SocketEntry to_release;
  bool release = false;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.entries.find(s);
    if (it == t.entries.end() || it->second.closed) return;
    it->second.closed = true;
    // Wakes receives and waits of other threads on this socket.
    SetEvent(it->second.closed_event);
    if (it->second.in_flight == 0) {
      to_release = it->second;
      release = true;
      t.entries.erase(it);
    }
  }
  if (release) Release(to_release);
}

}  // namespace brelk
