// How a task ends on the sending side, settled once.
#include "server/task_outcome.h"

#include "brelk.h"

namespace brelk {

void TaskOutcome::Reset() {
  settled_ = false;
  socket_failed_ = false;
  code_ = 0;
}

TaskEnding TaskOutcome::End(int32_t code) {
  TaskEnding e;
  if (settled_) return e;
  settled_ = true;
  code_ = code;
  e.stop = code != 0;
  e.codes.push_back(code);
  // An end that looks normal after the sockets failed is not one.
  if (code == 0 && socket_failed_) {
    code_ = ERR_SEND_FAILED;
    e.codes.push_back(ERR_SEND_FAILED);
  }
  return e;
}

TaskEnding TaskOutcome::Fail(int32_t code) {
  TaskEnding e;
  if (settled_) return e;
  settled_ = true;
  code_ = code;
  e.codes.push_back(code);
  return e;
}

TaskEnding TaskOutcome::Stop() {
  TaskEnding e;
  e.stop = true;
  if (!settled_) {
    settled_ = true;
    code_ = 0;
  }
  return e;
}

}  // namespace brelk
