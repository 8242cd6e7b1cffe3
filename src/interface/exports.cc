// The thirteen exports. They hold no state and forward to the two objects;
// nothing escapes them as an exception.
#include <cstddef>

#include "brelk.h"
#include "interface/module.h"

namespace {

// The block GetErrInfo fills is the host's: its layout is the same on every
// target (x86 and x64 Windows, Linux), whatever the compiler's alignment.
static_assert(sizeof(ERR_ENTRY) == 8 && offsetof(ERR_ENTRY, nCode) == 4);
static_assert(offsetof(ERR_INFO, Entries) == 4 && sizeof(ERR_INFO) == 4 + 8 * MAX_CLIENTS);

template <typename F>
int32_t Guard(F &&f, int32_t on_error) {
  try {
    return f();
  } catch (...) {
    return on_error;
  }
}

}  // namespace

using brelk::TheClient;
using brelk::TheServer;

extern "C" {

BRELK_API int32_t InitServer(HWND hWnd, uint32_t dwGroupAddr, int32_t nPort, uint32_t dwLocalAddr) {
  return Guard(
      [&] {
        // What the host may ask after a failure is this call's cause only.
        brelk::ThePlatform().ClearLastError();
        return TheServer().InitServer(hWnd, dwGroupAddr, nPort, dwLocalAddr);
      },
      0);
}
BRELK_API int32_t SetTargetPath(int32_t nFolder, const char *pszPath) {
  return Guard([&] { return TheServer().SetTargetPath(nFolder, pszPath); }, 0);
}
BRELK_API int32_t SetSubDirTrans(int32_t bSubDir) {
  return Guard([&] { return TheServer().SetSubDirTrans(bSubDir); }, 1);
}
BRELK_API int32_t SetSelectFiles(CStringArray *pFiles) {
  return Guard([&] { return TheServer().SetSelectFiles(pFiles); }, SELECT_NO_MEMORY);
}
BRELK_API int32_t GetIsHasInvalidChar(void) {
  return Guard([&] { return TheServer().GetIsHasInvalidChar(); }, 0);
}
BRELK_API int32_t StartSend(void) {
  return Guard([&] { return TheServer().StartSend(); }, 1);
}
BRELK_API int32_t StopSend(void) {
  return Guard([&] { return TheServer().StopSend(); }, 1);
}
BRELK_API int32_t GetErrInfo(ERR_INFO *pInfo) {
  return Guard([&] { return TheServer().GetErrInfo(pInfo); }, 0);
}
BRELK_API int32_t DeInitServer(void) {
  return Guard([&] { return TheServer().DeInitServer(); }, 1);
}
BRELK_API int32_t InitClient(HWND hWnd, uint32_t dwGroupAddr, int32_t nPort, uint32_t dwLocalAddr) {
  return Guard(
      [&] {
        brelk::ThePlatform().ClearLastError();
        return TheClient().InitClient(hWnd, dwGroupAddr, nPort, dwLocalAddr);
      },
      0);
}
BRELK_API int32_t StartReceive(void) {
  return Guard([&] { return TheClient().StartReceive(); }, 1);
}
BRELK_API int32_t StopReceive(void) {
  return Guard([&] { return TheClient().StopReceive(); }, 1);
}
BRELK_API int32_t DeInitClient(void) {
  return Guard([&] { return TheClient().DeInitClient(); }, 1);
}

}  // extern "C"
