// Message queues standing in for windows (behind BrelkCreateWindow and
// friends).
// A HWND is an opaque id from a counter, never reused and never a pointer,
// looked up in a registry under a mutex, so a stale handle can only miss.
// Each queue holds at most kWindowQueueCapacity messages; a post to a full
// queue, a null or a destroyed handle is dropped and never blocks. Progress
// messages (WM_TRANS_FILE, one per block) may fill only up to
// kWindowQueueCapacity - kWindowQueueReserve places, so a host that lags
// behind a large task still receives the task's begin and end messages.
// Each queue owns an eventfd that polls readable exactly while a message
// waits.
#ifndef BRELK_PLATFORM_WINDOW_QUEUE_H_
#define BRELK_PLATFORM_WINDOW_QUEUE_H_

#include <cstddef>
#include <cstdint>

#include "brelk.h"

namespace brelk {

constexpr size_t kWindowQueueCapacity = 10000;
constexpr size_t kWindowQueueReserve = 64;

// Appends a message to the window's queue; false when it was dropped.
bool PostWindowMessage(HWND hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam);

// What the window exports do (BrelkCreateWindow, BrelkDestroyWindow,
// BrelkGetMessage, BrelkWindowFd; see brelk.h for their contracts).
HWND CreateWindowQueue();
void DestroyWindowQueue(HWND hwnd);
int32_t GetWindowMessage(HWND hwnd, BRELK_MSG *out, int32_t timeout_ms);
int WindowQueueFd(HWND hwnd);

}  // namespace brelk

#endif  // BRELK_PLATFORM_WINDOW_QUEUE_H_
