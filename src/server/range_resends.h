// RangeResends: the blocks a master asked for by range (PKT_X_RANGES), held
// in the order asked and released at the repair's pace.
//
// Contract:
// - Accept() checks every span of a request against the task (a file that
//   exists, at least one block, no block past the task's block count) and
//   queues the ones that pass, in order, up to kMaxQueuedBlocks blocks in
//   all; a restart request first drops whatever is still queued. The work
//   of one request is bounded by its entries, whatever its spans claim.
// - Take() releases the blocks due at now: the queue drains at the set rate
//   (bytes per second; 0 is the data pass's own pace of four packets per
//   millisecond), never more than kBurstMs worth or kMaxPerCall blocks at
//   once. deadline() is when the next block is due, UINT64_MAX when empty.
// - A plain object on the caller's clock (milliseconds): no lock, no I/O.
#ifndef BRELK_SERVER_RANGE_RESENDS_H_
#define BRELK_SERVER_RANGE_RESENDS_H_

#include <cstddef>
#include <cstdint>
#include <deque>

#include "protocol/extension.h"
#include "protocol/packets.h"

namespace brelk {

class RangeResends {
 public:
  // Two full requests of the master: one being served, the next behind it.
  static constexpr uint64_t kMaxQueuedBlocks = 2048;
  static constexpr uint64_t kBurstMs = 4;
  static constexpr size_t kMaxPerCall = 256;
  // What one resend costs of the pace: its datagram's size on the classic
  // wire, unless the task's wire is set smaller.
  static constexpr uint64_t kBlockBytes = DATA_PACKET_SIZE;
  // The data pass's pace at rate 0, in packets per second.
  static constexpr uint64_t kDefaultPacketsPerSecond = 4 * 1000;

  void SetRate(uint64_t bytes_per_second) {
    set_rate_ = bytes_per_second;
    rate_ = set_rate_ != 0 ? set_rate_ : kDefaultPacketsPerSecond * block_bytes_;
  }
  // The size of one resend on the task's wire (what it costs of the rate).
  // At rate 0 the pace stays the pass's four packets per millisecond.
  void SetBlockBytes(uint64_t bytes) {
    block_bytes_ = bytes != 0 ? bytes : kBlockBytes;
    SetRate(set_rate_);
  }
  void Clear();
  // The checked spans of a request that DecodeRangesHeader accepted. Returns
  // the blocks queued from it; *first is its first checked span.
  uint64_t Accept(Bytes d, const RangesHeader &h, uint32_t file_count, uint32_t total_blocks,
                  uint64_t now, BlockSpan *first);
  // Writes the (file, block) pairs due at now into out (room for
  // kMaxPerCall) and returns how many.
  size_t Take(uint64_t now, BlockSpan *out);
  uint64_t deadline() const;
  uint64_t queued() const { return queued_; }

 private:
  // The pace earned from last_ms_ to now, up to the burst.
  void Earn(uint64_t now);
  // What one resend costs, in the unit of credit_.
  uint64_t Cost() const;
  std::deque<BlockSpan> queue_;
  uint64_t queued_ = 0;
  uint64_t set_rate_ = 0;  // as set; 0: the pass's own pace
  uint64_t block_bytes_ = kBlockBytes;
  uint64_t rate_ = kDefaultPacketsPerSecond * kBlockBytes;
  // Pace earned and not yet spent, in bytes x 1000 (a millisecond earns
  // rate_ of them), as of last_ms_.
  uint64_t credit_ = 0;
  uint64_t last_ms_ = 0;
};

}  // namespace brelk

#endif  // BRELK_SERVER_RANGE_RESENDS_H_
