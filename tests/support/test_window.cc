/*
 * Lets the same test code read library notifications on both systems: on Windows by filtering a
 * real message queue, elsewhere by passing the calls to the library's own queue.
 */
#include "support/test_window.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace brelk::test {

#if defined(_WIN32)

HWND CreateTestWindow() {
  return CreateWindowExA(0, "STATIC", "brelk-test", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         nullptr, nullptr);
}

void DestroyTestWindow(HWND wnd) {
  if (wnd != nullptr) DestroyWindow(wnd);
}

int GetTestMessage(HWND wnd, TestMessage *out, int32_t timeout_ms) {
  const ULONGLONG start = GetTickCount64();
  MSG msg;
  for (;;) {
    // The queue is looked at before the clock, so a timeout of 0 still returns a notification
    // already waiting.
    if (PeekMessageA(&msg, wnd, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_TRANS_BEGIN || msg.message == WM_TRANS_END ||
          msg.message == WM_TRANS_FILE) {
        out->message = msg.message;
        out->wParam = msg.wParam;
        out->lParam = msg.lParam;
        return 1;
      }
      // Other messages are handled and skipped; start stays fixed, so they do not extend the wait.
      DispatchMessageA(&msg);
      continue;
    }
    DWORD left = INFINITE;
    if (timeout_ms >= 0) {
      const ULONGLONG waited = GetTickCount64() - start;
      if (waited >= static_cast<ULONGLONG>(timeout_ms)) return 0;
      // With 1000 asked and 300 ms gone, 700 remain.
      left = static_cast<DWORD>(timeout_ms - waited);
    }
    // The result is not needed: after a wake or a time-out the loop peeks again, then checks the
    // clock.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, left, QS_POSTMESSAGE);
  }
}

#else

HWND CreateTestWindow() { return BrelkCreateWindow(); }

void DestroyTestWindow(HWND wnd) { BrelkDestroyWindow(wnd); }

int GetTestMessage(HWND wnd, TestMessage *out, int32_t timeout_ms) {
  BRELK_MSG m;
  const int r = BrelkGetMessage(wnd, &m, timeout_ms);
  // *out keeps its old value unless a message came.
  if (r == 1) *out = TestMessage{m.message, m.wParam, m.lParam};
  return r;
}

#endif

}  // namespace brelk::test
