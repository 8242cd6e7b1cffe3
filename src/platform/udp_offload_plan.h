// How a batch of datagrams maps onto the sends of UDP segmentation offload,
// and how a coalesced receive maps back onto datagrams. Pure arithmetic: the
// POSIX sockets make the system calls.
//
// A segmented send carries a run of datagrams of one size (the segment) of
// which only the last may be shorter (and not empty); the system cuts the
// concatenated bytes every segment bytes, so the receivers get exactly those
// datagrams. A coalesced receive is the reverse: a buffer of length bytes
// holding datagrams of segment bytes, the last one possibly shorter.
#ifndef BRELK_PLATFORM_UDP_OFFLOAD_PLAN_H_
#define BRELK_PLATFORM_UDP_OFFLOAD_PLAN_H_

#include <cstddef>

#include "platform/platform.h"

namespace brelk {

// The largest datagram that is segmented: one that fits a 1500-byte
// Ethernet frame after its IPv4 and UDP headers. Larger ones (the classic
// 1638-byte data packets among them) always go out on their own, so that a
// segmented send never needs IP fragments.
constexpr size_t kMaxOffloadSegment = 1500 - 20 - 8;
// The most datagrams in one segmented send (the kernel's limit on older
// systems; newer ones take more).
constexpr size_t kMaxOffloadSegments = 64;
// The most bytes in one segmented send: one IPv4 datagram's payload.
constexpr size_t kMaxOffloadBytes = 65535 - 20 - 8;

// The datagrams that go out in one send: datagrams[first, first + count).
// segment is 0 for a send of one datagram as it is, else the size the
// system cuts at (count >= 2 then).
struct OffloadSend {
  size_t first = 0;
  size_t count = 0;
  size_t segment = 0;
};

// The send that starts at datagrams[first] (first < count): the longest run
// that qualifies within the limits above, else that datagram alone.
OffloadSend NextOffloadSend(const Datagram *datagrams, size_t count, size_t first);

// The most datagrams taken from one coalesced buffer: twice what any kernel
// puts into one (128 segments per send, 64 per coalesced receive), so that
// the pieces a receive keeps stay bounded whatever segment size it is told.
constexpr size_t kMaxCoalescedDatagrams = 256;

// The number of datagrams a coalesced buffer of length bytes holds when the
// system cut it at segment bytes (0 = not coalesced: one datagram, as it
// came), at most kMaxCoalescedDatagrams (the rest are lost). Only whole
// datagrams count when a coalesced buffer was cut short (truncated): the cut
// one is lost, like one the network dropped.
size_t CoalescedCount(size_t length, size_t segment, bool truncated);

}  // namespace brelk

#endif  // BRELK_PLATFORM_UDP_OFFLOAD_PLAN_H_
