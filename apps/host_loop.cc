/*
 * Lets one thread wait for library messages, signals and a timeout together. The signal handler
 * counts the signal and writes a byte to a pipe, which wakes any poll here; the waits then consume
 * the count, while a separate flag stays set for good. The pipe byte is only a wake-up, and the
 * counter decides whether a signal is reported.
 */
#include "host_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

namespace brelk_app {
namespace {

std::atomic<bool> g_installed{false};
std::atomic<bool> g_signalled{false};
// Signals not yet reported by WaitForEvent.
std::atomic<int> g_unreported{0};
int g_pipe[2] = {-1, -1};

void OnSignal(int) {
  // The interrupted code may be about to read errno, and write can change it. The count goes up
  // before the write, so a woken waiter finds it.
  const int saved = errno;
  g_signalled.store(true);
  g_unreported.fetch_add(1);
  const char byte = 1;
  ssize_t ignored = write(g_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void DrainPipe() {
  char buf[64];
  while (read(g_pipe[0], buf, sizeof buf) > 0) {
  }
}

bool TakeSignal() {
  int n = g_unreported.load();
  while (n > 0) {
    // A failed exchange reloads n, so the loop retries or stops at zero; the count never goes
    // negative and two signals give two reports.
    if (g_unreported.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

}  // namespace

bool InstallSignalHandlers() {
  if (g_installed.exchange(true)) return true;
  // Non-blocking at both ends: the handler must not hang on a full pipe, and DrainPipe's loop ends
  // when the pipe is empty.
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return true;
}

bool SignalReceived() { return g_signalled.load(); }

uint64_t MonotonicMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

WaitResult WaitForEvent(const HostWindow &window, int32_t timeout_ms, BRELK_MSG *msg) {
  const uint64_t deadline = timeout_ms < 0 ? 0 : MonotonicMs() + static_cast<uint64_t>(timeout_ms);
  for (;;) {
    if (TakeSignal()) return WaitResult::kSignal;
    if (BrelkGetMessage(window.handle(), msg, 0) == 1) {
      window.gathering_ = msg->message == WM_TRANS_FILE;
      return WaitResult::kMessage;
    }
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const uint64_t now = MonotonicMs();
      if (now >= deadline) return WaitResult::kTimeout;
      wait_ms = static_cast<int>(deadline - now);
    }
    // Polls the signal pipe alone, since watching the window too would wake for the next block.
    // The flag is cleared first, so an empty queue then leads to the full poll below. With 5 ms
    // left the pause is 5, not 20.
    if (window.gathering_) {
      window.gathering_ = false;
      const int gather = static_cast<int>(kGatherMs);
      pollfd fd = {g_pipe[0], POLLIN, 0};
      if (poll(&fd, g_pipe[0] >= 0 ? 1 : 0, wait_ms < 0 ? gather : std::min(wait_ms, gather)) > 0)
        DrainPipe();
      continue;
    }
    pollfd fds[2] = {{BrelkWindowFd(window.handle()), POLLIN, 0}, {g_pipe[0], POLLIN, 0}};
    const nfds_t count = g_pipe[0] >= 0 ? 2 : 1;
    if (poll(fds, count, wait_ms) > 0 && (fds[1].revents & POLLIN) != 0) DrainPipe();
  }
}

bool SleepUnlessSignalled(uint32_t ms) {
  const uint64_t deadline = MonotonicMs() + ms;
  for (;;) {
    if (TakeSignal()) return true;
    const uint64_t now = MonotonicMs();
    if (now >= deadline) return false;
    pollfd fd = {g_pipe[0], POLLIN, 0};
    if (poll(&fd, g_pipe[0] >= 0 ? 1 : 0, static_cast<int>(deadline - now)) > 0) DrainPipe();
  }
}

}  // namespace brelk_app
