// CommitBarrier: how the receive thread has the write thread commit a task
// (every queued item written, the files flushed and renamed to their names)
// before it says "complete", and learns the result.
//
// Contract:
// - Tasks are named by their serial; serial 0 is never asked for.
// - The receive side asks (Ask), wakes the writer (through the write queue)
//   and waits (Wait). Ask is refused while no writer serves requests: the
//   asker then commits on its own thread.
// - The writer reads Pending() before it looks at its queue, so every item
//   queued before the request is written before the commit; it records the
//   result with Served, which ends the wait. SetWriterRunning(false) ends a
//   wait too (without a result).
// - A task's result stays readable (Result) until another task is served.
// - Thread-safe; no call blocks but Wait.
#ifndef BRELK_CLIENT_COMMIT_BARRIER_H_
#define BRELK_CLIENT_COMMIT_BARRIER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace brelk {

class CommitBarrier {
 public:
  void SetWriterRunning(bool running);
  // True, with *result, once serial's commit has been served.
  bool Result(uint32_t serial, uint32_t *result);
  bool Ask(uint32_t serial);
  // True, with *result, when serial's commit is served within wait; false
  // when the wait runs out or the writer stops serving.
  bool Wait(uint32_t serial, std::chrono::nanoseconds wait, uint32_t *result);
  // The serial asked for and not yet served, or 0.
  uint32_t Pending();
  void Served(uint32_t serial, uint32_t result);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t asked_ = 0;
  uint32_t done_ = UINT32_MAX;  // no task yet
  uint32_t result_ = 0;
  bool writer_running_ = false;
};

}  // namespace brelk

#endif  // BRELK_CLIENT_COMMIT_BARRIER_H_
