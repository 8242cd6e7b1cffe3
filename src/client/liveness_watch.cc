// The heartbeat watch's looks and verdicts (see liveness_watch.h).
#include "client/liveness_watch.h"

namespace brelk {

// Each due Step makes one transition and sets the next deadline from the time it was given: looks
// repeat until too many in a row are empty, then a short delayed report step leaves the watch
// idle.
void LivenessWatch::Start(uint64_t now_ms) {
  state_ = State::kLooking;
  due_ = now_ms;
  misses_ = 0;
}

LivenessWatch::Verdict LivenessWatch::Step(uint64_t now_ms, bool heartbeat, int *retry) {
  if (state_ == State::kIdle || now_ms < due_) return Verdict::kNone;
  if (state_ == State::kReporting) {
    state_ = State::kIdle;
    return Verdict::kReportLost;
  }
  if (heartbeat) {
    misses_ = 0;
    due_ = now_ms + kLookIntervalMs;
    return Verdict::kAlive;
  }
  // misses_ reaches 1, 2, 3 here, so the fourth empty look in a row falls through to kLost.
  if (misses_ < kRetries) {
    ++misses_;
    if (retry != nullptr) *retry = misses_;
    due_ = now_ms + kLookIntervalMs;
    return Verdict::kRetry;
  }
  state_ = State::kReporting;
  due_ = now_ms + kReportDelayMs;
  return Verdict::kLost;
}

}  // namespace brelk
