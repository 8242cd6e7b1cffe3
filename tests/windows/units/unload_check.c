/* Brelk.dll unloaded while a receiver's threads run, the host having never
 * called DeInitClient:
 *   unload_check DLL free   FreeLibrary returns at once, and the library
 *                           stays loaded while its workers run
 *   unload_check DLL exit   the process ends with the workers running
 * Exits 0 when every step did what it should, 1 otherwise; a hang (a thread
 * waited for under the loader lock) is caught by the caller's time-out. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef int32_t (*InitClientFn)(HWND, uint32_t, int32_t, uint32_t);
typedef int32_t (*StartReceiveFn)(void);

int main(int argc, char **argv) {
  if (argc != 3 || (strcmp(argv[2], "free") != 0 && strcmp(argv[2], "exit") != 0)) {
    fprintf(stderr, "usage: unload_check DLL free|exit\n");
    return 2;
  }
  HMODULE dll = LoadLibraryA(argv[1]);
  if (dll == NULL) {
    fprintf(stderr, "cannot load %s (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  InitClientFn init = (InitClientFn)(void (*)(void))GetProcAddress(dll, "InitClient");
  StartReceiveFn start = (StartReceiveFn)(void (*)(void))GetProcAddress(dll, "StartReceive");
  if (init == NULL || start == NULL) {
    fprintf(stderr, "exports missing\n");
    return 1;
  }
  if (init(NULL, 0, 0, 0) != 1 || start() != 1) {
    fprintf(stderr, "the receiver did not start\n");
    return 1;
  }
  Sleep(200); /* the workers are waiting for a task */
  if (strcmp(argv[2], "exit") == 0) {
    printf("ending the process\n");
    fflush(stdout);
    ExitProcess(0);
  }
  if (!FreeLibrary(dll)) {
    fprintf(stderr, "FreeLibrary failed (error %lu)\n", GetLastError());
    return 1;
  }
  /* The workers hold the module: its code is still there for them. */
  HMODULE still = NULL;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, argv[1], &still) ||
      still != dll) {
    fprintf(stderr, "the library was unmapped under its running threads\n");
    return 1;
  }
  printf("unloaded by the host, kept by its workers\n");
  fflush(stdout);
  return 0;
}
