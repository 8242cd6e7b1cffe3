/*
 * Keeps one flag per thread, set while RunAsWorker's body runs and read by OnReceiverWorker.
 */
#include "client/client_thread.h"

namespace brelk {
namespace {

thread_local bool t_on_worker = false;

}  // namespace

void RunAsWorker(const std::function<void()> &body) {
  t_on_worker = true;
  body();
  t_on_worker = false;
}

bool OnReceiverWorker() { return t_on_worker; }

}  // namespace brelk
