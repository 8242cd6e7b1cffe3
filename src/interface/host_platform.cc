// Exports through which a Linux host stands in for what Windows gives a host:
// a window's message queue and drive letters. They forward to the platform
// layer and let nothing escape as an exception.
#include "brelk.h"
#include "platform/drive_map.h"
#include "platform/window_queue.h"

extern "C" BRELK_API HWND BrelkCreateWindow(void) {
  try {
    return brelk::CreateWindowQueue();
  } catch (...) {
    return nullptr;
  }
}

extern "C" BRELK_API void BrelkDestroyWindow(HWND hWnd) {
  try {
    brelk::DestroyWindowQueue(hWnd);
  } catch (...) {
  }
}

extern "C" BRELK_API int32_t BrelkGetMessage(HWND hWnd, BRELK_MSG *out, int32_t timeoutMs) {
  try {
    return brelk::GetWindowMessage(hWnd, out, timeoutMs);
  } catch (...) {
    return -1;
  }
}

extern "C" BRELK_API int BrelkWindowFd(HWND hWnd) {
  try {
    return brelk::WindowQueueFd(hWnd);
  } catch (...) {
    return -1;
  }
}

extern "C" BRELK_API int32_t BrelkMapDrive(char letter, const char *directory) {
  try {
    return brelk::MapDrive(letter, directory) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
