/* A Windows host that sends one selection to itself through Brelk.dll: the
 * receiving side and the sending side in one process, one message-only
 * window for both, the message loop until both sides have ended.
 *   smoke_host SOURCE TARGET [FOLDER]
 *   smoke_host --receive
 * SOURCE is a file or folder (a full DOS path), TARGET the folder the
 * receiver writes to, FOLDER the target folder id (default -1: TARGET as it
 * is; another id is resolved by the receiver, TARGET is then ignored).
 * With --receive it only receives one task from another sender.
 * Prints each notification; exits 0 when the receiver reported every block
 * on disk, 1 otherwise, 2 on a usage error. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "brelk.h"

static void PrintDebug(const char *text, void *ctx) {
  (void)ctx;
  fputs(text, stderr);
}

static int Fail(const char *what) {
  char cause[512];
  BrelkGetLastError(cause, sizeof cause);
  fprintf(stderr, "%s failed: %s\n", what, cause);
  return 1;
}

/* Runs the message loop until `wanted` WM_TRANS_END have come or 60 s have
 * passed; 1 when the receiver reported every block on disk. The sender ends
 * with 1040 (code, 0), the receiver with 1040 (0, 1) or (code, 0). */
static int MessageLoop(int wanted) {
  int ends = 0, file_messages = 0, complete = 0;
  const DWORD start = GetTickCount();
  while (ends < wanted && GetTickCount() - start < 60000) {
    MSG msg;
    if (!PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
      Sleep(5);
      continue;
    }
    switch (msg.message) {
      case WM_TRANS_BEGIN:
        printf("begin %lu %ld\n", (unsigned long)msg.wParam, (long)msg.lParam);
        break;
      case WM_TRANS_FILE:
        ++file_messages;
        break;
      case WM_TRANS_END:
        printf("end %lu %ld\n", (unsigned long)msg.wParam, (long)msg.lParam);
        if (msg.lParam == 1) complete = 1;
        ++ends;
        break;
      default:
        DispatchMessageA(&msg);
    }
  }
  printf("file messages %d\n", file_messages);
  fflush(stdout);
  return complete;
}

int main(int argc, char **argv) {
  const int receive_only = argc == 2 && strcmp(argv[1], "--receive") == 0;
  if (!receive_only && (argc < 3 || argc > 4)) {
    fprintf(stderr, "usage: smoke_host SOURCE TARGET [FOLDER] | smoke_host --receive\n");
    return 2;
  }
  const int folder = argc == 4 ? atoi(argv[3]) : -1;
  BrelkSetDebugOutput(PrintDebug, NULL);
  /* A message-only window needs no display. */
  HWND window = CreateWindowExA(0, "STATIC", "brelk", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL,
                                NULL);
  if (window == NULL) {
    fprintf(stderr, "no window (error %lu)\n", GetLastError());
    return 1;
  }
  /* The receiver listens before the sender collects its receivers. */
  if (!InitClient(window, 0, 0, 0)) return Fail("InitClient");
  StartReceive();
  if (receive_only) {
    printf("listening\n");
    fflush(stdout);
    const int complete = MessageLoop(1);
    DeInitClient();
    DestroyWindow(window);
    return complete ? 0 : 1;
  }
  if (!InitServer(window, 0, 0, 0)) return Fail("InitServer");
  printf("receivers %d\n", BrelkGetClientCount());
  SetTargetPath(folder, argv[2]);
  SetSubDirTrans(1);
  CStringArray *selection = BrelkNewStringArray();
  BrelkStringArrayAdd(selection, argv[1]);
  const int selected = SetSelectFiles(selection);
  printf("selection %d\n", selected);
  if (selected != SELECT_OK) return 1;
  StartSend();

  const int complete = MessageLoop(2);
  ERR_INFO info;
  printf("failed receivers %d\n", (int)GetErrInfo(&info));
  DeInitServer();
  DeInitClient();
  BrelkFreeStringArray(selection);
  DestroyWindow(window);
  return complete ? 0 : 1;
}
