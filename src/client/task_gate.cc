// The receiver's sender pinning and task rules (see task_gate.h).
#include "client/task_gate.h"

#include "protocol/extension.h"

#include <cstring>

namespace brelk {

// Decides which packets are heard and whether a task packet repeats the accepted task. Counts
// weighs source and type, Classify compares bytes with the copy Accept stored, and Reset goes back
// to hearing every sender.
void TaskGate::Reset() {
  pinned_ = false;
  sender_ = SockAddr{};
  accepted_ = false;
  stopped_ = false;
  task_.clear();
}

bool TaskGate::Counts(uint8_t type, const SockAddr &from) const {
  if (!FromSender(from) && type != PKT_COLLECT && type != PKT_TASK) return false;
  const bool task_packet = type == PKT_MASTER || type == PKT_NOT_MASTER || type == PKT_RESEND ||
                           type == PKT_FINISH || type == PKT_EMPTY_DIR || type == PKT_DATA ||
                           type == PKT_X_DATA || type == PKT_X_RESEND || type == PKT_X_NAMES ||
                           type == PKT_X_PARITY;
  return !task_packet || accepted_;
}

TaskGate::Verdict TaskGate::Classify(Bytes task, const SockAddr &from) const {
  // A stopped task is not running, so even its identical bytes count as new.
  if (!Running()) return Verdict::kNew;
  const bool same_sender = from == sender_;
  if (same_sender && task.size() == task_.size() &&
      std::memcmp(task.data(), task_.data(), task.size()) == 0)
    return Verdict::kRepeat;
  return same_sender ? Verdict::kReplacedBySender : Verdict::kReplacedByAnother;
}

void TaskGate::Pin(const SockAddr &from) {
  pinned_ = true;
  sender_ = from;
}

// stopped_ is left as it is, so after Stop, accepting alone does not make Running true.
void TaskGate::Accept(Bytes task) {
  accepted_ = true;
  task_.assign(task.data(), task.data() + task.size());
}

}  // namespace brelk
