// Brelk.dll's entry point. It runs before the library's static objects are
// destroyed at unload and tells the platform that the loader lock is held
// from now on (windows_platform.h): nothing below may wait for a thread or
// clean Winsock up. Nothing else is done here; the two objects behind the
// exports are made and destroyed as static objects (module.cc).
#include "platform/windows_api.h"

#include "platform/windows_platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  // A non-null reserved means the process is ending: its other threads have
  // already been stopped.
  if (reason == DLL_PROCESS_DETACH) brelk::MarkWindowsUnload(reserved != nullptr);
  return TRUE;
}
