/*
 * hello_send.c - the smallest sending host of libbrelk: sends the files named
 * on the command line to every receiver listening on the default group
 * (235.9.2.9, port 27001) and lists the receivers that failed.
 *
 * Names are DOS-style as the library takes them; Z: is / by default:
 *   ./hello_send 'Z:\srv\incoming' 'Z:\home\anna\report.pdf'
 *
 * Build against an installed libbrelk with CMake (see CMakeLists.txt here) or:
 *   cc hello_send.c $(pkg-config --cflags --libs brelk) -o hello_send
 */
#include <brelk.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s TARGET-FOLDER FILE...  (DOS names, e.g. 'Z:\\tmp\\in')\n", argv[0]);
    return 2;
  }
  HWND window = BrelkCreateWindow();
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
  BRELK_MSG msg;
  long blocks = 0;
  long code = 0;
  while (BrelkGetMessage(window, &msg, -1) == 1) {
    if (msg.message == WM_TRANS_FILE) ++blocks;
    if (msg.message == WM_TRANS_END) {
      code = (long)msg.wParam;
      break;
    }
  }
  /* A stop caused by a failure posts WM_TRANS_END 0 and then one with the code. */
  while (code == 0 && BrelkGetMessage(window, &msg, 100) == 1) {
    if (msg.message == WM_TRANS_END) code = (long)msg.wParam;
  }

  ERR_INFO info;
  int32_t failed = GetErrInfo(&info);
  DeInitServer();
  BrelkDestroyWindow(window);
  printf("task ended with code %ld after %ld block messages\n", code, blocks);
  for (int32_t i = 0; i < failed && i < MAX_CLIENTS; ++i) {
    unsigned char *a = (unsigned char *)&info.Entries[i].dwClientAddr;
    printf("failed: %u.%u.%u.%u code %d\n", a[0], a[1], a[2], a[3], (int)info.Entries[i].nCode);
  }
  return code == 0 && failed == 0 ? 0 : 1;
}
