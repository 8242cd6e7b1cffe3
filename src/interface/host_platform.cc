// Exports through which a Linux host stands in for what Windows gives a host:
// a window's message queue, the debug-output channel, drive letters and the
// cause of a failure (errno and what was being done). They
// forward to the platform layer and let nothing escape as an exception.
#include <algorithm>
#include <cstring>
#include <string>

#include "brelk.h"
#include "interface/module.h"
#include "platform/debug_output.h"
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

extern "C" BRELK_API void BrelkSetDebugOutput(void (*sink)(const char *text, void *ctx), void *ctx) {
  try {
    brelk::SetDebugSink(sink, ctx);
  } catch (...) {
  }
}

extern "C" BRELK_API int32_t BrelkMapDrive(char letter, const char *directory) {
  try {
    return brelk::MapDrive(letter, directory) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" BRELK_API int32_t BrelkGetLastError(char *text, int32_t size) {
  try {
    const std::string cause = brelk::ThePlatform().LastError().Text();
    if (text != nullptr && size > 0) {
      const size_t n = std::min(cause.size(), static_cast<size_t>(size) - 1);
      std::memcpy(text, cause.data(), n);
      text[n] = '\0';
    }
    return static_cast<int32_t>(std::min<size_t>(cause.size(), INT32_MAX));
  } catch (...) {
    return 0;
  }
}
