/*
 * Receives UDP datagrams on a background thread, records those that carry the protocol magic and
 * wakes tests waiting on the record. The constructor starts the thread only after its sockets,
 * eventfd and group membership are ready, and the destructor stops it through that eventfd. The
 * record and the handler are shared under one mutex, while the sender's address is an atomic that
 * the thread writes and Reply reads. A reply therefore needs an accepted datagram to have arrived
 * before it.
 */
#include "support/fake_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "protocol/packets.h"

namespace brelk::test {

uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

namespace {

// addr is in network byte order, port in host order. On failure the socket is closed and -1
// returned, so the caller has nothing to release.
int BoundSocket(uint32_t addr, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FakeReceiver::FakeReceiver(const std::string &local_ip, const std::string &group, uint16_t port)
    : address_(inet_addr(local_ip.c_str())), port_(port) {
  group_fd_ = BoundSocket(0, port);
  // Both sockets share one port, which works because BoundSocket sets SO_REUSEADDR before bind.
  // Linux hands a unicast datagram to the socket bound to the exact address, so the wildcard
  // socket is left with the group traffic.
  unicast_fd_ = BoundSocket(address_, port);
  stop_fd_ = eventfd(0, 0);
  if (group_fd_ < 0 || unicast_fd_ < 0 || stop_fd_ < 0) return;
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = inet_addr(group.c_str());
  mreq.imr_interface.s_addr = 0;
  if (setsockopt(group_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return;
  ok_ = true;
  thread_ = std::thread([this] { Loop(); });
}

FakeReceiver::~FakeReceiver() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0) {
    }
    // Joined before the descriptors are closed, so Loop can never poll a number that has been
    // closed or reused.
    thread_.join();
  }
  for (int fd : {group_fd_, unicast_fd_, stop_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void FakeReceiver::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void FakeReceiver::Loop() {
  // The order matters: index 1 marks a datagram as unicast and index 2 is the stop signal.
  pollfd fds[3] = {{group_fd_, POLLIN, 0}, {unicast_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  std::vector<uint8_t> buf(MAX_PACKET_SIZE + 16);
  for (;;) {
    if (poll(fds, 3, -1) < 0) continue;
    // Checked before the data sockets, so datagrams still queued at shutdown are not recorded.
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fds[i].fd, buf.data(), buf.size(), 0,
                           reinterpret_cast<sockaddr *>(&from), &len);
      if (n < 0) continue;
      ReceivedDatagram d;
      d.bytes.assign(buf.begin(), buf.begin() + n);
      d.at_ms = SteadyMs();
      d.unicast = i == 1;
      // Foreign datagrams are dropped before sender_addr_ is updated, so they cannot redirect
      // replies.
      if (!HasMagic(Bytes(d.bytes.data(), d.bytes.size()))) continue;
      sender_addr_ = from.sin_addr.s_addr;
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mu_);
        received_.push_back(d);
        // The handler is copied so that it runs without the lock; it may call Received or
        // SetHandler, which take mu_ themselves.
        handler = handler_;
      }
      cv_.notify_all();
      // The automatic PKT_CLIENT leaves before the handler runs, so the handler's own replies
      // follow it.
      if (d.type() == PKT_COLLECT && answer_collect_) SendClient();
      if (handler) handler(*this, d);
    }
  }
}

void FakeReceiver::Reply(const std::vector<uint8_t> &bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = sender_addr_;
  to.sin_port = htons(static_cast<uint16_t>(port_ + REPLY_PORT_OFFSET));
  sendto(unicast_fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

void FakeReceiver::SendClient() {
  std::vector<uint8_t> b(CLIENT_SIZE);
  EncodeClient(b.data(), 1);
  Reply(b);
}

void FakeReceiver::SendAck(uint32_t file, uint32_t block) {
  std::vector<uint8_t> b(ACK_SIZE);
  EncodeAck(b.data(), file, block);
  Reply(b);
}

void FakeReceiver::SendAnswer(uint32_t lost) {
  std::vector<uint8_t> b(ANSWER_SIZE);
  EncodeAnswer(b.data(), lost);
  Reply(b);
}

void FakeReceiver::SendFinish(uint8_t status) {
  std::vector<uint8_t> b(FINISH_SIZE);
  EncodeFinish(b.data(), status);
  Reply(b);
}

std::vector<ReceivedDatagram> FakeReceiver::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::vector<ReceivedDatagram> FakeReceiver::ReceivedOfType(uint8_t type) const {
  std::vector<ReceivedDatagram> out;
  // Filters a snapshot, so the lock is not held while the types are compared.
  for (const ReceivedDatagram &d : Received()) {
    if (d.type() == type) out.push_back(d);
  }
  return out;
}

bool FakeReceiver::WaitUntil(
    const std::function<bool(const std::vector<ReceivedDatagram> &)> &pred, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  // pred runs with mu_ held and must not call Received or ReceivedOfType on this object, which
  // would lock mu_ again. On timeout the result is pred's last value.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(received_); });
}

}  // namespace brelk::test
