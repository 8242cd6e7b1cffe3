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

enum class WaitResult { kMessage, kSignal, kTimeout };
class HostWindow;
WaitResult WaitForEvent(const HostWindow &window, int32_t timeout_ms, BRELK_MSG *msg);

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
  friend WaitResult WaitForEvent(const HostWindow &, int32_t, BRELK_MSG *);
  HWND hwnd_;
  // Set after a per-block progress message: the next wait lets progress
  // gather for a moment instead of waking for every block.
  mutable bool gathering_ = false;
};

// WaitForEvent waits up to timeout_ms (-1: no limit) for a message or a
// signal. A signal is reported once per arrival; after that, waits return
// messages again so the caller can read the library's answer to its stop.
// While per-block progress streams in, the program wakes at most every
// kGatherMs and then takes what gathered, rather than once per block: at
// tens of thousands of blocks a second, waking for each would cost the
// library's own threads a good share of the processors. A signal still ends
// the wait at once.
constexpr uint32_t kGatherMs = 20;

// Sleeps up to ms, returning early (true) when a signal arrives.
bool SleepUnlessSignalled(uint32_t ms);

}  // namespace brelk_app

#endif  // BRELK_APPS_HOST_LOOP_H_
