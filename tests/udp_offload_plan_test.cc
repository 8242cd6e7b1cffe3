// Which datagrams of a batch share a segmented send, and how many datagrams
// a coalesced buffer holds.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/udp_offload_plan.h"

namespace brelk {
namespace {

// The sends a batch of these sizes becomes: "count" or "count@segment".
std::vector<std::string> Plan(const std::vector<size_t> &sizes) {
  // Every datagram points at this one buffer, since the tests compare sizes and counts only; it is
  // longer than any size used below.
  std::vector<char> bytes(70000);
  std::vector<Datagram> batch;
  for (size_t size : sizes) batch.push_back(Datagram{bytes.data(), size});
  std::vector<std::string> out;
  // Walks the batch as a sender would: each plan starts where the last one ended, so a send covers
  // neighbouring datagrams only and needs a count of at least 1.
  for (size_t i = 0; i < batch.size();) {
    const OffloadSend send = NextOffloadSend(batch.data(), batch.size(), i);
    EXPECT_EQ(send.first, i);
    // Segment 0 marks a plain send and prints as the bare count, so {500, 500, 0} gives "2@500",
    // "1".
    out.push_back(std::to_string(send.count) +
                  (send.segment != 0 ? "@" + std::to_string(send.segment) : ""));
    i += send.count;
  }
  return out;
}

std::vector<size_t> Repeat(size_t size, size_t n) { return std::vector<size_t>(n, size); }

std::vector<size_t> Join(std::vector<size_t> a, const std::vector<size_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(UdpOffloadPlan, RunsOfEqualDatagramsThatFitAFrame) {
  struct Case {
    const char *name;
    std::vector<size_t> sizes;
    std::vector<std::string> sends;
  };
  // The limits behind the numbers: 1472 is a 1500-byte frame less 20 bytes of IPv4 and 8 of UDP
  // header, and 65507 is the largest UDP payload in IPv4. So 46 * 1400 = 64400 fits but 47 * 1400
  // = 65800 does not, and 46 * 1424 = 65504 leaves no room for 50 more. A shorter datagram joins a
  // run but ends it, which is why the second 1 after the 900s goes alone.
  const std::vector<Case> cases = {
      {"one datagram", {1114}, {"1"}},
      {"run with a shorter last", Join(Repeat(1114, 15), {300}), {"16@1114"}},
      {"a longer one ends a run", {500, 500, 900, 900, 1, 1}, {"2@500", "3@900", "1"}},
      {"an empty datagram is never a segment", {500, 500, 0, 0, 500}, {"2@500", "1", "1", "1"}},
      {"a frame's payload is the largest segment", Join(Repeat(1472, 3), Repeat(1473, 3)),
       {"3@1472", "1", "1", "1"}},
      {"classic data packets go alone", Repeat(1638, 3), {"1", "1", "1"}},
      {"at most 64 segments", Repeat(100, 130), {"64@100", "64@100", "2@100"}},
      {"at most one IPv4 payload", Repeat(1400, 50), {"46@1400", "4@1400"}},
      {"a shorter last that would pass the payload limit stays out",
       Join(Repeat(1424, 46), {50}), {"46@1424", "1"}},
  };
  for (const Case &c : cases) EXPECT_EQ(Plan(c.sizes), c.sends) << c.name;
}

TEST(UdpOffloadPlan, CoalescedBuffersHoldWholeSegmentsAndAShorterLast) {
  struct Case {
    size_t length, segment;
    bool truncated;
    size_t count;
  };
  // Segment 0 means the buffer was not coalesced and counts as one datagram, even when empty.
  // Otherwise a remainder counts as a shorter last one: 5577 bytes in segments of 1114 give 5
  // whole and 7 left over, so 6, or 5 when truncated because the cut piece is not counted. The
  // last case meets the upper cap.
  for (const Case &c : {Case{1638, 0, false, 1}, Case{0, 0, false, 1}, Case{1114 * 5, 1114, false, 5},
                        Case{1114 * 5 + 7, 1114, false, 6}, Case{1114 * 5 + 7, 1114, true, 5},
                        Case{500, 1114, false, 1}, Case{0, 1114, false, 0},
                        Case{65000, 1, false, kMaxCoalescedDatagrams}}) {
    EXPECT_EQ(CoalescedCount(c.length, c.segment, c.truncated), c.count)
        << c.length << "/" << c.segment << (c.truncated ? " truncated" : "");
  }
}

}  // namespace
}  // namespace brelk
