// Marks the library's own worker threads, so that a teardown started on one
// of them (after a failed send) knows not to wait for itself.
#ifndef BRELK_CLIENT_CLIENT_THREAD_H_
#define BRELK_CLIENT_CLIENT_THREAD_H_

#include <functional>

namespace brelk {

// Runs body with the current thread marked as a receiver worker.
void RunAsWorker(const std::function<void()> &body);
// True on a thread inside RunAsWorker.
bool OnReceiverWorker();

}  // namespace brelk

#endif  // BRELK_CLIENT_CLIENT_THREAD_H_
