// A resettable wake-up for a worker's long pause: Wait returns early once
// Set has been called, until Reset. Waits follow the platform's clock.
#ifndef BRELK_SERVER_WAKE_SIGNAL_H_
#define BRELK_SERVER_WAKE_SIGNAL_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"

namespace brelk {

class WakeSignal {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = false;
  }
  // True when woken within timeout_ms.
  bool Wait(uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, GetPlatform()->RealDuration(timeout_ms), [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace brelk

#endif  // BRELK_SERVER_WAKE_SIGNAL_H_
