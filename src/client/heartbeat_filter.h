// HeartbeatFilter: which datagrams on the report group count as the pinned
// sender's heartbeat.
//
// Contract:
// - Start(addr) begins a task's watch of the sender at addr (network
//   order). A datagram counts when it is a PKT_REPORT of exactly its size
//   (the caller reads at least one byte more than that) from addr and
//   from the port of the first such report since Start: the sender sends
//   every heartbeat of its session from one socket, so a report from
//   another port is somebody else's, whatever address it claims.
// - Plain value, no clock, no I/O; its owner keeps it on one thread.
#ifndef BRELK_CLIENT_HEARTBEAT_FILTER_H_
#define BRELK_CLIENT_HEARTBEAT_FILTER_H_

#include <cstdint>

#include "platform/platform.h"
#include "protocol/packets.h"

namespace brelk {

class HeartbeatFilter {
 public:
  void Start(uint32_t sender_addr) {
    addr_ = sender_addr;
    port_ = 0;
    port_known_ = false;
  }
  bool Counts(Bytes d, const SockAddr &from) {
    if (addr_ == 0 || from.addr != addr_ || d.size() != REPORT_SIZE || !IsPacketOf(d, PKT_REPORT, REPORT_SIZE))
      return false;
    if (!port_known_) {
      port_ = from.port;
      port_known_ = true;
    }
    return from.port == port_;
  }

 private:
  uint32_t addr_ = 0;
  uint16_t port_ = 0;
  bool port_known_ = false;
};

}  // namespace brelk

#endif  // BRELK_CLIENT_HEARTBEAT_FILTER_H_
