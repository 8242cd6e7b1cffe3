/*
 * hello_send.c - the smallest sending host of libbrelk: sends the files named
 * on the command line to every receiver listening on the default group
 * (235.9.2.9, port 27001) and lists the receivers that failed.
 *
 * Names are DOS-style as the library takes them. On Linux Z: is / by default:
 *   ./hello_send 'Z:\srv\incoming' 'Z:\home\anna\report.pdf'
 * On Windows they are the system's own paths:
 *   hello_send.exe C:\incoming C:\Users\anna\report.pdf
 *
 * Build against an installed libbrelk with CMake (see CMakeLists.txt here) or:
 *   cc hello_send.c $(pkg-config --cflags --libs brelk) -o hello_send
 * For Windows the library's own CMake tree builds it beside Brelk.dll
 * (scripts/windows-build --check), or link with Brelk.dll.a and user32.
 *
 * The library posts its notifications to a window: on Windows a real one
 * (here a message-only window, which needs no display), on Linux the
 * message queue that BrelkCreateWindow makes.
 */
#ifdef _WIN32
#include <windows.h>
#endif
#include <brelk.h>
#include <stdio.h>

#ifdef _WIN32
static HWND OpenWindow(void) {
  return CreateWindowExA(0, "STATIC", "hello_send", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
}

static void DropWindow(HWND window) { DestroyWindow(window); }

/* The next notification of the library: 1 with it, 0 when none came within
 * timeout_ms (-1 waits for ever). Other messages are dispatched. */
static int NextMessage(HWND window, UINT *message, WPARAM *wparam, int timeout_ms) {
  const DWORD start = GetTickCount();
  MSG msg;
  (void)window;
  for (;;) {
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_TRANS_BEGIN || msg.message == WM_TRANS_END ||
          msg.message == WM_TRANS_FILE) {
        *message = msg.message;
        *wparam = msg.wParam;
        return 1;
      }
      DispatchMessageA(&msg);
    }
    DWORD left = INFINITE;
    if (timeout_ms >= 0) {
      const DWORD waited = GetTickCount() - start;
      if (waited >= (DWORD)timeout_ms) return 0;
      left = (DWORD)timeout_ms - waited;
    }
    MsgWaitForMultipleObjects(0, NULL, FALSE, left, QS_ALLINPUT);
  }
}
#else
static HWND OpenWindow(void) { return BrelkCreateWindow(); }

static void DropWindow(HWND window) { BrelkDestroyWindow(window); }

static int NextMessage(HWND window, uint32_t *message, uintptr_t *wparam, int timeout_ms) {
  BRELK_MSG msg;
  if (BrelkGetMessage(window, &msg, timeout_ms) != 1) return 0;
  *message = msg.message;
  *wparam = msg.wParam;
  return 1;
}
#endif

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s TARGET-FOLDER FILE...  (DOS names, e.g. 'Z:\\tmp\\in')\n", argv[0]);
    return 2;
  }
  HWND window = OpenWindow();
  if (window == NULL || !InitServer(window, 0, 0, 0)) {
    fprintf(stderr, "cannot start sending (another sender on the group?)\n");
    return 1;
  }
  if (BrelkGetClientCount() == 0) {
    fprintf(stderr, "no receivers are listening\n");
    DeInitServer();
    return 1;
  }

  CStringArray *files = BrelkNewStringArray();
  for (int i = 2; i < argc; ++i) BrelkStringArrayAdd(files, argv[i]);
  SetTargetPath(-1, argv[1]);
  SetSubDirTrans(1);
  int32_t selected = SetSelectFiles(files);
  BrelkFreeStringArray(files);
  if (selected != SELECT_OK && selected != SELECT_FILES_LEFT_OUT) {
    fprintf(stderr, "selection refused (%d)\n", (int)selected);
    DeInitServer();
    return 1;
  }

  StartSend();
#ifdef _WIN32
  UINT message;
  WPARAM wparam;
#else
  uint32_t message;
  uintptr_t wparam;
#endif
  long blocks = 0;
  long code = 0;
  while (NextMessage(window, &message, &wparam, -1) == 1) {
    if (message == WM_TRANS_FILE) ++blocks;
    if (message == WM_TRANS_END) {
      code = (long)wparam;
      break;
    }
  }
  /* A stop caused by a failure posts WM_TRANS_END 0 and then one with the code. */
  while (code == 0 && NextMessage(window, &message, &wparam, 100) == 1) {
    if (message == WM_TRANS_END) code = (long)wparam;
  }

  ERR_INFO info;
  int32_t failed = GetErrInfo(&info);
  DeInitServer();
  DropWindow(window);
  printf("task ended with code %ld after %ld block messages\n", code, blocks);
  for (int32_t i = 0; i < failed && i < MAX_CLIENTS; ++i) {
    unsigned char *a = (unsigned char *)&info.Entries[i].dwClientAddr;
    printf("failed: %u.%u.%u.%u code %d\n", a[0], a[1], a[2], a[3], (int)info.Entries[i].nCode);
  }
  return code == 0 && failed == 0 ? 0 : 1;
}
