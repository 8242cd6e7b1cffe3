// Announcements that go out as several copies spaced in time, stage after
// stage, each stage failing only when every one of its copies failed: the
// collection (PKT_COLLECT three times 100 ms apart, or five times at set
// gaps when the host expects a count, then a pause for the answers) and the
// task start (PKT_SERVER_OS, then PKT_TASK, three times each 10 ms apart).
//
// Contract: a plain object on a logical clock (no locks, no I/O). Start
// arms it; OnTimer queues the copy due (the driver sends it and reports a
// failed one with CopyFailed before the next OnTimer); result() is kBusy
// until the last pause has passed, a stage has failed, EndEarly was called
// or the time given to EndBy came.
#ifndef BRELK_SERVER_ANNOUNCEMENTS_H_
#define BRELK_SERVER_ANNOUNCEMENTS_H_

#include <cstdint>
#include <vector>

#include "server/sender_actions.h"

namespace brelk {

class Announcements {
 public:
  struct Stage {
    SenderActions::Kind kind;
    std::vector<uint8_t> bytes;  // sent to the group; at most PacketBytes::kCapacity
    int copies = 3;
    uint32_t spacing = 10;  // after every copy, the last one included
    // The gap after each copy instead of spacing, one per copy (copies is
    // its size); a copy past its end is followed by spacing.
    std::vector<uint32_t> gaps = {};
  };
  enum class Result { kIdle, kBusy, kDone, kFailed };

  // The first copy is due at now; final_pause follows the last stage.
  void Start(uint64_t now, std::vector<Stage> stages, uint32_t final_pause);
  void OnTimer(uint64_t now, SenderActions *out);
  void CopyFailed() { ++failed_; }
  // What the sequence waits for has come: a running sequence ends now as
  // done, whatever copies or pause it had left.
  void EndEarly();
  // As EndEarly, but at time t: copies due before t still go out.
  void EndBy(uint64_t t);
  uint64_t deadline() const { return deadline_ < end_by_ ? deadline_ : end_by_; }
  Result result() const { return result_; }
  // The stage that failed (when result() is kFailed).
  SenderActions::Kind failed_kind() const { return failed_kind_; }

 private:
  std::vector<Stage> stages_;
  size_t stage_ = 0;
  int sent_ = 0;    // copies of the stage sent
  int failed_ = 0;  // of them, failed
  uint32_t final_pause_ = 0;
  bool pausing_ = false;
  uint64_t deadline_ = UINT64_MAX;
  uint64_t end_by_ = UINT64_MAX;
  Result result_ = Result::kIdle;
  SenderActions::Kind failed_kind_ = SenderActions::Kind::kCollect;
};

}  // namespace brelk

#endif  // BRELK_SERVER_ANNOUNCEMENTS_H_
