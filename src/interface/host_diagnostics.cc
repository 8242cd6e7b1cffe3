// Exports through which any host reaches the debug channel and the cause of
// a failure (what was being done and the system's reason), on Linux and in
// Brelk.dll alike.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "brelk.h"
#include "interface/module.h"
#include "platform/debug_output.h"

extern "C" BRELK_API void BrelkSetDebugOutput(void (*sink)(const char *text, void *ctx), void *ctx) {
  try {
    brelk::SetDebugSink(sink, ctx);
  } catch (...) {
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
