// The one end of a receiver's task (see receiver_outcome.h).
#include "client/receiver_outcome.h"

namespace brelk {

void ReceiverOutcome::Begin() {
  std::lock_guard<std::mutex> l(mu_);
  code_ = 0;
  told_ = false;
}

void ReceiverOutcome::Reopen() {
  std::lock_guard<std::mutex> l(mu_);
  // code_ is kept, so the next Fail() or Finish() hands out the failure already settled.
  told_ = false;
}

void ReceiverOutcome::Record(uint32_t code) {
  std::lock_guard<std::mutex> l(mu_);
  if (code_ == 0) code_ = code;
}

bool ReceiverOutcome::Fail(uint32_t code, End *end) {
  std::lock_guard<std::mutex> l(mu_);
  // This runs before the told_ check, so a first failure that comes after the end was told still
  // shows in Code(), although the caller gets false and *end stays untouched.
  if (code_ == 0) code_ = code;
  if (told_) return false;
  told_ = true;
  *end = End{code_, 0};
  return true;
}

bool ReceiverOutcome::Finish(End *end) {
  std::lock_guard<std::mutex> l(mu_);
  if (told_) return false;
  told_ = true;
  *end = code_ != 0 ? End{code_, 0} : End{0, 1};
  return true;
}

uint32_t ReceiverOutcome::Code() const {
  std::lock_guard<std::mutex> l(mu_);
  return code_;
}

bool ReceiverOutcome::Told() const {
  std::lock_guard<std::mutex> l(mu_);
  return told_;
}

}  // namespace brelk
