// The host side of the library's message queue: a window (message queue)
// owned for the program's lifetime, SIGINT/SIGTERM caught through a
// self-pipe, and one wait that returns whichever comes first. The window
// is drained without blocking before the program sleeps, and a pending
// signal is reported even while messages keep arriving.
#ifndef BRELK_APPS_HOST_LOOP_H_
#define BRELK_APPS_HOST_LOOP_H_

#include <cstdint>

#include "brelk.h"

namespace brelk_app {

// Installs the SIGINT/SIGTERM handlers once; later calls do nothing.
// False when the self-pipe cannot be made.
bool InstallSignalHandlers();
// True once a signal arrived (stays true).
bool SignalReceived();

// Milliseconds on a monotonic clock.
uint64_t MonotonicMs();

class HostWindow {
 public:
  HostWindow() : hwnd_(BrelkCreateWindow()) {}
  ~HostWindow() {
    if (hwnd_ != nullptr) BrelkDestroyWindow(hwnd_);
  }
  HostWindow(const HostWindow &) = delete;
  HostWindow &operator=(const HostWindow &) = delete;

  bool ok() const { return hwnd_ != nullptr; }
  HWND handle() const { return hwnd_; }

 private:
  HWND hwnd_;
};

enum class WaitResult { kMessage, kSignal, kTimeout };

// Waits up to timeout_ms (-1: no limit) for a message or a signal. A signal
// is reported once per arrival; after that, waits return messages again so
// the caller can read the library's answer to its stop.
WaitResult WaitForEvent(const HostWindow &window, int32_t timeout_ms, BRELK_MSG *msg);

// Sleeps up to ms, returning early (true) when a signal arrives.
bool SleepUnlessSignalled(uint32_t ms);

}  // namespace brelk_app

#endif  // BRELK_APPS_HOST_LOOP_H_
