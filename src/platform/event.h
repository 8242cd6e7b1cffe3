// A manual-reset event: once Set() it stays signalled until Reset(); waits
// honour the platform's clock (a fast test clock shortens them). Also serves
// as the wake-up that cuts a worker's long pause short.
#ifndef BRELK_PLATFORM_EVENT_H_
#define BRELK_PLATFORM_EVENT_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"

namespace brelk {

class Event {
 public:
  explicit Event(Platform &platform) : platform_(platform) {}
  void Set() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = false;
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(mu_);
    return set_;
  }
  // True when the event was (or became) set within timeout_ms.
  bool Wait(uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, platform_.RealDuration(timeout_ms), [this] { return set_; });
  }

 private:
  Platform &platform_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace brelk

#endif  // BRELK_PLATFORM_EVENT_H_
