// The barrier between a task's last block and its "complete" (see
// commit_barrier.h).
#include "client/commit_barrier.h"

namespace brelk {

void CommitBarrier::SetWriterRunning(bool running) {
  {
    std::lock_guard<std::mutex> l(mu_);
    writer_running_ = running;
  }
  cv_.notify_all();
}

bool CommitBarrier::Result(uint32_t serial, uint32_t *result) {
  std::lock_guard<std::mutex> l(mu_);
  if (done_ != serial) return false;
  *result = result_;
  return true;
}

bool CommitBarrier::Ask(uint32_t serial) {
  std::lock_guard<std::mutex> l(mu_);
  // A refused request leaves asked_ as it was.
  if (!writer_running_) return false;
  asked_ = serial;
  return true;
}

bool CommitBarrier::Wait(uint32_t serial, std::chrono::nanoseconds wait, uint32_t *result) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_for(l, wait, [&] { return done_ == serial || !writer_running_; });
  // done_ decides, not what ended the wait: a result served just before the writer stopped still
  // counts.
  if (done_ != serial) return false;
  *result = result_;
  return true;
}

uint32_t CommitBarrier::Pending() {
  std::lock_guard<std::mutex> l(mu_);
  // Before the first request asked_ is 0 and done_ is UINT32_MAX: they differ, yet the answer is
  // still 0.
  return asked_ != done_ ? asked_ : 0;
}

void CommitBarrier::Served(uint32_t serial, uint32_t result) {
  {
    std::lock_guard<std::mutex> l(mu_);
    done_ = serial;
    result_ = result;
  }
  // Notified after unlocking, so a woken waiter need not queue for mu_ behind this thread.
  cv_.notify_all();
}

}  // namespace brelk
