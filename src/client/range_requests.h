// RangeRequests: a master's requests for ranges of lost blocks (PKT_X_RANGES)
// when its sender offered them, kept in flight as a short pipeline.
//
// Contract:
// - Build() writes the next request from the lost-block ledger: from the
//   first lost block (restart: the sender drops whatever it still held) or
//   from just after the last block asked for, at most kMaxRequestBlocks
//   blocks in one datagram. The spans asked for and not yet passed are kept
//   in order (the sender serves them in that order).
// - Arrived() is told of every resent block: the spans up to it are passed,
//   whether their blocks came or were lost on the way (those stay in the
//   ledger and are asked again). WantsNext() says when another request fits
//   the pipeline: at most kMaxOutstanding blocks are asked for and not yet
//   passed, which is what the sender holds at most, so its queue never runs
//   dry while the master still reads the blocks already on their way.
// - Due() is the time-out: no resend for IntervalMs() after the last request
//   or block passed means a request or its answer was lost; the master then asks
//   again from the first lost block. IntervalMs() is three round trips plus
//   10 ms; the round trip is measured on the first block after each restart
//   (the first measure taken as it is, later ones averaged in). After
//   kMaxReasks in a row without a block it stops asking (the heartbeat watch
//   decides then).
// - No clock, no lock, no I/O: the receive thread owns it and passes the
//   time.
#ifndef BRELK_CLIENT_RANGE_REQUESTS_H_
#define BRELK_CLIENT_RANGE_REQUESTS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "client/lost_block_ledger.h"
#include "protocol/extension.h"

namespace brelk {

class RangeRequests {
 public:
  static constexpr uint64_t kNever = UINT64_MAX;
  // Blocks one request asks for at most: about 1.6 MB, a few tens of
  // milliseconds of resends at the rates the repair runs at.
  static constexpr uint64_t kMaxRequestBlocks = 1024;
  // Blocks asked for and not yet passed, at most (the sender's queue holds
  // as many).
  static constexpr uint64_t kMaxOutstanding = 2048;
  static constexpr uint32_t kMinIntervalMs = 10;
  static constexpr uint32_t kMaxIntervalMs = 250;
  static constexpr int kMaxReasks = 400;

  // A new appointment (or a new task): nothing asked for.
  void Start();
  // Writes the next request into out (RANGES_MAX_SIZE bytes) and returns
  // its length; 0 when there is nothing to ask for. With token, the request
  // carries the appointment's token.
  size_t Build(const LostBlockLedger &ledger, bool restart, uint64_t now_ms, uint8_t *out,
               const uint32_t *token = nullptr);
  // A resent block (file, block) arrived at now_ms.
  void Arrived(uint32_t file, uint32_t block, uint64_t now_ms);
  // A request of the largest size fits the pipeline.
  bool WantsNext() const { return outstanding_ + kMaxRequestBlocks <= kMaxOutstanding; }
  // Nothing asked for is still to come.
  bool Drained() const { return pending_.empty(); }
  uint64_t Due() const { return armed_ ? last_event_ms_ + IntervalMs() : kNever; }
  // The time-out passed: true to ask again, false after kMaxReasks (then
  // disarmed).
  bool Reask();
  uint32_t IntervalMs() const;
  uint64_t Outstanding() const { return outstanding_; }
  uint32_t Sequence() const { return sequence_; }

 private:
  static uint64_t Key(uint32_t file, uint32_t block) { return (uint64_t{file} << 32) | block; }
  // The spans asked for and not yet passed, in the order they are served.
  std::deque<BlockSpan> pending_;
  uint64_t outstanding_ = 0;
  // Where the next request continues.
  LostBlock frontier_{0, 0};
  uint32_t sequence_ = 0;
  uint64_t last_event_ms_ = 0;
  uint64_t sent_ms_ = 0;
  // The first block after a restart is awaited: its delay is a round trip
  // (a pipelined request's first block waits behind the ones before it).
  bool sampling_ = false;
  // 10 ms until the first sample; kept from turn to turn.
  uint32_t round_trip_x8_ = 8 * 10;
  bool sampled_ = false;
  int reasks_ = 0;
  bool armed_ = false;
  std::array<BlockSpan, RANGES_MAX_ENTRIES> spans_{};
};

}  // namespace brelk

#endif  // BRELK_CLIENT_RANGE_REQUESTS_H_
