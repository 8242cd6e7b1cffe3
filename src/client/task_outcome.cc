// The one end of a receiver's task (see task_outcome.h).
#include "client/task_outcome.h"

namespace brelk {

// Lets one caller end a task: whichever of Fail and Finish comes first gets the End and true,
// later ones get false until Begin or Reopen.
void TaskOutcome::Begin() {
  std::lock_guard<std::mutex> l(mu_);
  code_ = 0;
  told_ = false;
}

// Keeps code_, so an earlier failure still decides the next end.
void TaskOutcome::Reopen() {
  std::lock_guard<std::mutex> l(mu_);
  told_ = false;
}

void TaskOutcome::Record(uint32_t code) {
  std::lock_guard<std::mutex> l(mu_);
  if (code_ == 0) code_ = code;
}

bool TaskOutcome::Fail(uint32_t code, End *end) {
  std::lock_guard<std::mutex> l(mu_);
  // The first code wins: after Record(5), Fail(7) hands out 5.
  if (code_ == 0) code_ = code;
  if (told_) return false;
  told_ = true;
  *end = End{code_, 0};
  return true;
}

bool TaskOutcome::Finish(End *end) {
  std::lock_guard<std::mutex> l(mu_);
  if (told_) return false;
  told_ = true;
  *end = code_ != 0 ? End{code_, 0} : End{0, 1};
  return true;
}

uint32_t TaskOutcome::Code() const {
  std::lock_guard<std::mutex> l(mu_);
  return code_;
}

bool TaskOutcome::Told() const {
  std::lock_guard<std::mutex> l(mu_);
  return told_;
}

}  // namespace brelk
