// ReceiverOutcome: how a receiver's task ends, decided once.
//
// Contract:
// - Holds the task's failure code (the first one recorded wins; 0 while
//   none) and whether its end has been told (PKT_FINISH 1 / WM_TRANS_END).
// - Exactly one caller per task is handed the end to tell: the first Fail()
//   (a failure that ends the task for the sender and the host) or Finish()
//   (the normal end, once the writer is done), whichever comes first; every
//   later call gets false. So the host sees one WM_TRANS_END per task, with
//   the settled code, or 0/1 for a task complete on disk.
// - Begin() starts a new task (no failure, nothing told). Reopen() lets a
//   new receive session (another StartReceive) tell the same end again.
// - Thread-safe: the receive, write and liveness threads share it.
#ifndef BRELK_CLIENT_RECEIVER_OUTCOME_H_
#define BRELK_CLIENT_RECEIVER_OUTCOME_H_

#include <cstdint>
#include <mutex>

namespace brelk {

class ReceiverOutcome {
 public:
  // wParam and lParam of the WM_TRANS_END that tells the end.
  struct End {
    uintptr_t code = 0;
    intptr_t lparam = 0;
    bool operator==(const End &) const = default;
  };

  void Begin();
  void Reopen();
  // Records a failure without telling it (the end tells it later).
  void Record(uint32_t code);
  // Records a failure; true (with the end to tell: the settled code) for the
  // one caller that tells the task's end.
  bool Fail(uint32_t code, End *end);
  // The normal end: true (with the settled code, or 0/1 without a failure)
  // when the end has not been told yet.
  bool Finish(End *end);
  uint32_t Code() const;
  bool Told() const;

 private:
  mutable std::mutex mu_;
  uint32_t code_ = 0;
  bool told_ = false;
};

}  // namespace brelk

#endif  // BRELK_CLIENT_RECEIVER_OUTCOME_H_
