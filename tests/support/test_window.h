// A window for the library's notifications in a test: the message queue
// that stands in for one on Linux (BrelkCreateWindow), a message-only window
// on Windows. Windows hands a window's messages only to the thread that made
// it: make, read and destroy it on one thread.
//
//   HWND wnd = CreateTestWindow();
//   TestMessage m;
//   if (GetTestMessage(wnd, &m, 1000) == 1 && m.message == WM_TRANS_END) ...
//   DestroyTestWindow(wnd);
#ifndef BRELK_TESTS_SUPPORT_TEST_WINDOW_H_
#define BRELK_TESTS_SUPPORT_TEST_WINDOW_H_

#include <cstdint>

#include "brelk.h"

namespace brelk::test {

struct TestMessage {
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

// nullptr when none could be made.
HWND CreateTestWindow();
void DestroyTestWindow(HWND wnd);
// 1 with the oldest notification in *out, 0 when none came within
// timeout_ms (-1 waits for ever), as BrelkGetMessage.
int GetTestMessage(HWND wnd, TestMessage *out, int32_t timeout_ms);

}  // namespace brelk::test

#endif  // BRELK_TESTS_SUPPORT_TEST_WINDOW_H_
