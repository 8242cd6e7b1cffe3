// Two senders on one group and port that start at the same moment: at most
// one goes on.
//
// A sender that starts while another sends hears it in the first 100 ms of
// InitServer and refuses. Two that start within a few milliseconds both
// pass that look, so the look goes on through the collection and at least
// kWatchMs past its first PKT_COLLECT: by then each has heard the other's
// first copy, and both apply one rule, the lower address goes on.
#include <cstring>

#include "protocol/packets.h"
#include "server/multicast_server.h"

namespace {

// How long after its first PKT_COLLECT a sender still listens for another.
constexpr uint64_t kWatchMs = 50;
// Datagrams the watch reads at most: a flood on the group cannot keep the
// host's thread here.
constexpr int kMostDatagrams = 4096;

// An address in network order as a number, for the lower-address rule.
uint32_t AddressNumber(uint32_t network_order) {
  uint8_t b[4];
  std::memcpy(b, &network_order, sizeof b);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

}  // namespace

void CMultiCastServer::CloseFindSocket() {
  if (m_FindSocket == brelk::kNoSocket) return;
  m_Platform.LeaveGroup(m_FindSocket, m_GroupAddr, m_LocalAddr);
  m_Platform.CloseSocket(m_FindSocket);
  m_FindSocket = brelk::kNoSocket;
}

bool CMultiCastServer::GiveWayToAnotherSender(uint64_t first_collect_ms) {
  if (m_FindSocket == brelk::kNoSocket) return false;
  brelk::Platform &p = m_Platform;
  bool give_way = false, own_seen = false;
  const uint32_t own = AddressNumber(m_OwnSource);
  const uint64_t until = first_collect_ms + kWatchMs;
  for (int i = 0; i < kMostDatagrams; ++i) {
    const uint64_t now = p.NowMs();
    if (!p.WaitReadable(m_FindSocket, now < until ? static_cast<uint32_t>(until - now) : 0)) break;
    uint8_t head[3] = {};
    brelk::SockAddr from;
    if (p.ReceiveFrom(m_FindSocket, head, sizeof head, &from) < 3) continue;
    if (!brelk::HasMagic(brelk::Bytes(head, sizeof head))) continue;
    if (from.addr == m_OwnSource) {
      own_seen = own_seen || head[2] == brelk::PKT_COLLECT;
      continue;
    }
    // Past its collection already, or collecting from a lower address.
    if (head[2] != brelk::PKT_COLLECT || AddressNumber(from.addr) < own) give_way = true;
  }
  CloseFindSocket();
  // Only a sender that heard its own copies under the address it took for
  // its own can tell another's apart; otherwise it goes on, as it would
  // have without the watch.
  return own_seen && give_way;
}
