// TaskGate: which sender a receiver listens to, and what a PKT_TASK means
// to it.
//
// Contract:
// - Before any task is accepted every sender counts, but the packets that
//   belong to a task (PKT_MASTER, PKT_NOT_MASTER, PKT_RESEND, PKT_FINISH,
//   PKT_EMPTY_DIR, PKT_DATA and the compact PKT_X_DATA, PKT_X_RESEND,
//   PKT_X_NAMES) do not.
// - Pin(from) at a PKT_TASK that is taken up: from then on only packets from
//   that address and port count, except PKT_COLLECT and PKT_TASK, which are
//   still heard from anyone (a restarted sender can take over).
// - While an accepted task runs (not stopped), a PKT_TASK is a repeat only
//   when it comes from the pinned sender byte for byte; anything else
//   replaces the task, which the caller then ends as failed.
// - No I/O; the receive thread owns it.
#ifndef BRELK_CLIENT_TASK_GATE_H_
#define BRELK_CLIENT_TASK_GATE_H_

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "protocol/packets.h"

namespace brelk {

class TaskGate {
 public:
  // A new set-up: nothing pinned, no task.
  void Reset();
  bool FromSender(const SockAddr &from) const { return !pinned_ || from == sender_; }
  // Whether a packet of this type from this source is heard at all.
  bool Counts(uint8_t type, const SockAddr &from) const;

  enum class Verdict { kNew, kRepeat, kReplacedBySender, kReplacedByAnother };
  // What a well-formed PKT_TASK (its bytes) from this source means now.
  Verdict Classify(Bytes task, const SockAddr &from) const;

  void Pin(const SockAddr &from);
  // The pinned task is taken up (it passed the receiver's checks).
  void Accept(Bytes task);
  // The sender stopped the task: a new one may follow.
  void Stop() { stopped_ = true; }
  // A new task begins (not stopped).
  void Restart() { stopped_ = false; }
  bool Running() const { return accepted_ && !stopped_; }
  // A task has been taken up since the set-up (it may have stopped since).
  bool Accepted() const { return accepted_; }
  const SockAddr &sender() const { return sender_; }

 private:
  bool pinned_ = false;
  SockAddr sender_;
  bool accepted_ = false;
  bool stopped_ = false;
  std::vector<uint8_t> task_;  // the accepted PKT_TASK as it came
};

}  // namespace brelk

#endif  // BRELK_CLIENT_TASK_GATE_H_
