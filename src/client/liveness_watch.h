// LivenessWatch: when a receiver looks for its sender's heartbeat, and when
// it gives the sender up as lost.
//
// Contract:
// - Start(now) arms the watch: the first look is due at once. At each look
//   the caller says whether a heartbeat of the pinned sender arrived since
//   the last one. A look that finds one is kAlive; up to kRetries looks in a
//   row that find none are kRetry (1, 2, 3); the next empty look is kLost
//   (the caller tells the sender, PKT_FINISH 1) and kReportLost
//   (WM_TRANS_END 1004 to the host) follows kReportDelayMs later, after
//   which the watch is idle. Looks are kLookIntervalMs apart, so a sender
//   that falls silent right after a heartbeat is given up about 16 s later.
// - NextDeadline() is when Step must be called next (kNever when idle);
//   Step before that changes nothing and returns kNone. Stop() idles it.
// - No clock, no thread, no lock: the owner feeds it the time and keeps it
//   on one thread.
#ifndef BRELK_CLIENT_LIVENESS_WATCH_H_
#define BRELK_CLIENT_LIVENESS_WATCH_H_

#include <cstdint>

namespace brelk {

class LivenessWatch {
 public:
  static constexpr uint64_t kNever = UINT64_MAX;
  static constexpr uint64_t kLookIntervalMs = 4000;
  static constexpr uint64_t kReportDelayMs = 100;
  static constexpr int kRetries = 3;

  enum class Verdict { kNone, kAlive, kRetry, kLost, kReportLost };

  void Start(uint64_t now_ms);
  void Stop() { state_ = State::kIdle; }
  uint64_t NextDeadline() const { return state_ == State::kIdle ? kNever : due_; }
  // True when the step due next is a look (the caller reads the heartbeats
  // for it); false when it is the report of a lost sender, or none.
  bool LookDue() const { return state_ == State::kLooking; }
  // heartbeat: a heartbeat of the pinned sender arrived since the last look
  // (ignored for the report step). *retry: which retry a kRetry is (1..3).
  Verdict Step(uint64_t now_ms, bool heartbeat, int *retry = nullptr);

 private:
  enum class State { kIdle, kLooking, kReporting };
  State state_ = State::kIdle;
  uint64_t due_ = kNever;
  int misses_ = 0;
};

}  // namespace brelk

#endif  // BRELK_CLIENT_LIVENESS_WATCH_H_
