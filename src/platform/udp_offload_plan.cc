/*
 * Plans segmented sends one run at a time and counts the datagrams in a coalesced buffer; a caller
 * can go on at first + count, which always advances.
 */
#include "platform/udp_offload_plan.h"

namespace brelk {

OffloadSend NextOffloadSend(const Datagram *datagrams, size_t count, size_t first) {
  OffloadSend send{first, 1, 0};
  const size_t segment = datagrams[first].size;
  if (segment == 0 || segment > kMaxOffloadSegment) return send;
  size_t n = 1;
  size_t bytes = segment;
  auto room = [&](size_t size) {
    return first + n < count && n < kMaxOffloadSegments && bytes + size <= kMaxOffloadBytes;
  };
  // Sizes 1000, 1000, 400, 1000 give count 3 and segment 1000; the fourth starts the next send.
  while (room(segment) && datagrams[first + n].size == segment) {
    bytes += segment;
    ++n;
  }
  // A shorter datagram may end the run: the system leaves the rest after the
  // last full segment as one datagram.
  if (first + n < count) {
    const size_t tail = datagrams[first + n].size;
    if (tail > 0 && tail < segment && room(tail)) ++n;
  }
  if (n < 2) return send;
  send.count = n;
  send.segment = segment;
  return send;
}

size_t CoalescedCount(size_t length, size_t segment, bool truncated) {
  if (segment == 0) return 1;
  if (length == 0) return 0;
  const size_t whole = length / segment;
  // 2500 bytes cut at 1000 hold 3 datagrams, or 2 when truncated.
  const size_t count = truncated || length % segment == 0 ? whole : whole + 1;
  return count < kMaxCoalescedDatagrams ? count : kMaxCoalescedDatagrams;
}

}  // namespace brelk
