// How a task ends on the sending side, settled once.
//
// Contract: a plain value object (no locks, no I/O), serialised by its
// owner. Every end of a task goes through it: the first of End, Fail or
// Stop settles the outcome and later ones post nothing more, except that
// the host's own stop always stops again. The returned TaskEnding says what
// the driver must do, in this order: the stop (PKT_STOP three times, then
// WM_TRANS_END 0) when `stop`, then one WM_TRANS_END for each of `codes`.
#ifndef BRELK_SERVER_TASK_OUTCOME_H_
#define BRELK_SERVER_TASK_OUTCOME_H_

#include <cstdint>
#include <vector>

namespace brelk {

struct TaskEnding {
  bool stop = false;
  std::vector<int32_t> codes;
  bool empty() const { return !stop && codes.empty(); }
};

class TaskOutcome {
 public:
  // A new InitServer: nothing settled, no socket failure.
  void Reset();
  // A new task on the same sockets: nothing settled; a socket that failed
  // stays failed.
  void StartTask() {
    settled_ = false;
    code_ = 0;
  }
  // A socket failed and was closed: an end that would look normal also
  // reports the send failure.
  void SocketFailed() { socket_failed_ = true; }
  bool socket_failed() const { return socket_failed_; }

  // The task ends with `code`: 0 when no master is left, else a failure,
  // which first stops the receivers (so the host sees 0, then the code).
  TaskEnding End(int32_t code);
  // A failure already reported on the spot (a heartbeat, data or task
  // packet that could not be sent): the host is told `code`, nothing is
  // stopped.
  TaskEnding Fail(int32_t code);
  // The host's StopSend: always stops; settles the task with 0 if open.
  TaskEnding Stop();

  bool settled() const { return settled_; }
  // The code the task was settled with (meaningful once settled()).
  int32_t code() const { return code_; }

 private:
  bool settled_ = false;
  bool socket_failed_ = false;
  int32_t code_ = 0;
};

}  // namespace brelk

#endif  // BRELK_SERVER_TASK_OUTCOME_H_
