// Pacing of the sender's data pass.
//
// Rate 0 is the original pacing: a yield before every packet and a 1 ms
// pause before the fifth, ninth, thirteenth ... packet, counted over the
// whole pass. A pause ends on a 1 ms tick, 1 ms after the previous pause
// ended, as a one-millisecond sleep on a 1 ms system timer does: the time
// spent sending four packets is part of the tick, so the pass runs at the
// four packets per millisecond these pauses allow. A pause whose tick has
// already gone by (sending took a millisecond or more) lasts a full 1 ms.
// A rate R > 0 (bytes per second) replaces both with a token bucket, so the
// pass averages R however coarse the sleeps are: a late wake-up is made up
// by sending early, but never by more than kBurstNs worth of bytes at once.
// A sender that sends in batches may let a packet go up to one batch's time
// early (the lead), so that its batches fill instead of leaving a packet or
// two after every sleep; the average rate stays R.
//
// TokenBucket and PassPacing decide on a clock the caller reads and passes
// in; they never read a clock or sleep. SendPacing is the send thread's
// driver of a PassPacing: it reads the platform's clock and yields and
// sleeps as told.
//
// Contract: one PassPacing (or SendPacing) per pass, used by one thread.
// Packets, their order and their contents are not touched; only the time
// between them changes.
#ifndef BRELK_SERVER_SEND_PACING_H_
#define BRELK_SERVER_SEND_PACING_H_

#include <cstddef>
#include <cstdint>
#include <functional>

namespace brelk {

class Platform;

// The bucket's arithmetic alone, on a clock the caller reads (nanoseconds).
// Every byte costs 1e9 / rate ns of sending time; a packet may go once the
// schedule has reached it.
class TokenBucket {
 public:
  // How far a sender that fell behind may catch up at once.
  static constexpr uint64_t kBurstNs = 2'000'000;

  TokenBucket(uint64_t bytes_per_second, uint64_t now_ns);
  // Nanoseconds to wait before a packet may go at now_ns; 0 = it may go now.
  uint64_t WaitNs(uint64_t now_ns) const;
  // Books a packet of n bytes sent at now_ns.
  void Take(uint64_t now_ns, size_t n);

 private:
  uint64_t rate_;
  // When the next packet may go.
  uint64_t next_ns_;
};

// The pass's pacing decisions, on the caller's clock in microseconds.
class PassPacing {
 public:
  // The original pacing's pause.
  static constexpr uint64_t kTickUs = 1'000;
  // At a set rate, waits shorter than this are not worth a sleep: the
  // scheduler's wake-up is coarser than that. Such a packet goes at once.
  static constexpr uint64_t kMinSleepNs = 20'000;

  // lead_ns: how early a packet may go at a set rate; at least kMinSleepNs.
  PassPacing(uint64_t bytes_per_second, uint64_t now_us, uint64_t lead_ns = kMinSleepNs);
  // Rate 0 yields the processor before every packet.
  bool YieldsBeforePacket() const { return rate_ == 0; }
  // When the next packet may go, asked at now_us (after the yield); a time
  // not after now_us means at once. At rate 0 the first ask for a packet
  // that is due a pause books that pause: ask again after it and the packet
  // may go.
  uint64_t DueUs(uint64_t now_us);
  // True when, at a set rate, the next packet would have to wait at now_us;
  // the caller sends what it holds back first. Always false for rate 0.
  bool MustWait(uint64_t now_us) const;
  // Books a packet of n bytes sent at now_us.
  void Sent(uint64_t now_us, size_t n);

 private:
  uint64_t rate_;
  uint64_t lead_ns_;
  // Rate 0: packets sent since the last pause.
  int since_pause_ = 0;
  // Rate 0: when the last pause was due to end; ticking_ once there was one.
  bool ticking_ = false;
  uint64_t tick_end_us_ = 0;
  TokenBucket bucket_;
};

class SendPacing {
 public:
  // The longest single pause, so that a stop is seen soon at low rates.
  static constexpr uint32_t kMaxSleepUs = 20'000;

  // batch_bytes: what the caller sends in one batch at most; packets may
  // go up to that many bytes' time early, so that batches fill.
  SendPacing(Platform &platform, uint64_t bytes_per_second, size_t batch_bytes = 0);
  // Waits until a packet of n bytes may go. Returns early when stopped()
  // turns true (checked between pauses).
  void BeforePacket(size_t n, const std::function<bool()> &stopped);
  // Books a packet of n bytes as sent.
  void AfterPacket(size_t n);
  // True when, at a set rate, BeforePacket would wait now; the caller sends
  // what it holds back first. Always false for rate 0.
  bool MustWait() const;

 private:
  Platform &platform_;
  PassPacing pacing_;
};

}  // namespace brelk

#endif  // BRELK_SERVER_SEND_PACING_H_
