// RepairRequests: what a master receiver asks its sender to resend, and when
// it asks again.
//
// Contract:
// - Position() is the block the next PKT_ACK names: the first lost block
//   (Aim), or file count + 1 and block 0, which tells the sender that
//   nothing is missing (AimAtEnd).
// - The window (1..kMaxWindow, set by the host at any time): after asking
//   for the first lost block a master asks for the next Window() - 1 too
//   (OpenWindow, then Advance for each), and each block that arrives lets
//   it ask for one more, so Window() requests are in flight.
// - Repetition: Sent(now) arms the re-acknowledgement; it is due
//   IntervalMs() later (three smoothed round trips + kReackMinMs, within
//   kReackMinMs..kReackMaxMs). Reack() at that moment says whether to ask
//   again; after kMaxReacks in a row without an answer it disarms (the
//   heartbeat watch decides then). Filled() takes a round-trip sample when
//   the block last asked for arrives.
// - No clock and no lock: the receive thread owns it and passes the time;
//   only the window is read and set across threads.
#ifndef BRELK_CLIENT_REPAIR_REQUESTS_H_
#define BRELK_CLIENT_REPAIR_REQUESTS_H_

#include <atomic>
#include <cstdint>

#include "client/lost_block_ledger.h"

namespace brelk {

class RepairRequests {
 public:
  static constexpr uint64_t kNever = UINT64_MAX;
  static constexpr uint32_t kReackMinMs = 5;
  static constexpr uint32_t kReackMaxMs = 250;
  static constexpr int kMaxReacks = 400;
  static constexpr uint32_t kMaxWindow = 64;

  // Clamped to 1..kMaxWindow; returns the window now in force.
  uint32_t SetWindow(uint32_t blocks);
  uint32_t Window() const { return window_.load(); }

  // A new receive thread or task: nothing asked for yet (the round trip
  // learnt so far is kept).
  void StartTask();
  void Reset();

  void Aim(const LostBlockLedger &ledger, uint32_t file_count);
  void AimAtEnd(uint32_t file_count) { position_ = LostBlock{file_count + 1, 0}; }
  LostBlock Position() const { return position_; }

  // The window's first request is the position; false when that is the
  // end (nothing after it to ask for).
  bool OpenWindow(uint32_t file_count);
  // Moves the position to the lost block after the last one asked for;
  // false when there is none.
  bool Advance(const LostBlockLedger &ledger);

  // An acknowledgement naming Position() went out at now_ms.
  void Sent(uint64_t now_ms);
  void ResetReacks() { reacks_ = 0; }
  uint64_t ReackDue() const { return armed_ ? last_ack_ms_ + IntervalMs() : kNever; }
  // A re-acknowledgement is due: true to send it, false when the master
  // has asked kMaxReacks times in a row (then disarmed).
  bool Reack();
  // A block held as lost arrived by resend at now_ms.
  void Filled(uint32_t file, uint32_t block, uint64_t now_ms);
  uint32_t IntervalMs() const;

 private:
  std::atomic<uint32_t> window_{1};
  LostBlock position_{1, 0};
  LostBlock requested_{0, 0};
  uint32_t round_trip_x8_ = 8 * 10;
  uint64_t last_ack_ms_ = 0;
  int reacks_ = 0;
  bool armed_ = false;
};

}  // namespace brelk

#endif  // BRELK_CLIENT_REPAIR_REQUESTS_H_
