/* A Windows host for lab tests: sends or receives one task through Brelk.dll
 * on a message-only window, driven by arguments.
 *
 *   brelk_win_host send [options] [--subdirs] [--min-receivers N] [--wait S]
 *                  [--rate BYTES/S] [--target PATH | --folder ID] NAME...
 *   brelk_win_host receive --once [options]
 *   options: --group ADDR  --port N  --iface ADDR  --timeout SECONDS
 *
 * NAMEs are DOS paths as SetSelectFiles takes them ("C:\\src"). --target
 * sends folder -1 with PATH; --folder sends a special-folder id instead (the
 * receivers resolve it). Without either the target is folder -1 and "C:\\in".
 *
 * Output, one line each, on stdout: every posted message as
 * "msg=<id> w=<wparam> l=<lparam>" (WM_TRANS_FILE adds " name=<text>" when
 * the name is not the one before), and the outcome lines "receivers N",
 * "selection N", "failed ADDR CODE" (sender), "end code=C complete=L".
 * The library's debug texts go to stderr.
 *
 * Exit status (as the Linux brelk program's, where they meet):
 *   0 the task ended well (sender: code 0 and no receiver failed;
 *     receiver: every block on disk)
 *   1 internal error; 2 usage error or selection refused;
 *   3 fewer receivers than --min-receivers answered;
 *   4 sender: the task ended but receivers failed (listed);
 *   5 sender: the task ended with a non-zero code;
 *   6 another sender is active on the group and port;
 *   8 InitServer or InitClient failed;
 *   9 receiver: the task failed with a code; 10 receiver: the task was
 *     refused at its start (112 or 1002); 11 receiver: the sender was lost;
 *  12 no end within --timeout (default 120 s). */
/* winsock2.h (htonl) must come before windows.h. */
#include <winsock2.h>
#include <windows.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "brelk.h"

enum {
  EXIT_OK = 0,
  EXIT_INTERNAL = 1,
  EXIT_USAGE = 2,
  EXIT_FEW_RECEIVERS = 3,
  EXIT_RECEIVERS_FAILED = 4,
  EXIT_SEND_FAILED = 5,
  EXIT_SERVER_EXISTS = 6,
  EXIT_INIT_FAILED = 8,
  EXIT_TASK_FAILED = 9,
  EXIT_TASK_REFUSED = 10,
  EXIT_SERVER_LOST = 11,
  EXIT_TIMEOUT = 12,
};

#define TIMER_ID 1

typedef struct {
  int send;
  uint32_t group;  /* network byte order, 0 = default */
  int32_t port;    /* 0 = default */
  uint32_t iface;  /* network byte order, 0 = any */
  unsigned timeout_s;
  int once;
  int subdirs;
  int min_receivers;
  unsigned wait_s;
  uint64_t rate;
  int32_t folder;
  const char *target;
  char **names;
  int name_count;
} Options;

static void PrintDebug(const char *text, void *ctx) {
  (void)ctx;
  fputs(text, stderr);
}

static int Usage(const char *why) {
  fprintf(stderr, "brelk_win_host: %s\n", why);
  fprintf(stderr,
          "usage: brelk_win_host send [--group A] [--port N] [--iface A] [--timeout S]\n"
          "         [--subdirs] [--min-receivers N] [--wait S] [--rate B]\n"
          "         [--target PATH | --folder ID] NAME...\n"
          "       brelk_win_host receive --once [--group A] [--port N] [--iface A] [--timeout S]\n");
  return EXIT_USAGE;
}

static int ParseAddress(const char *text, uint32_t *out) {
  unsigned a, b, c, d;
  char extra;
  if (sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4 || a > 255 || b > 255 ||
      c > 255 || d > 255)
    return 0;
  *out = htonl((a << 24) | (b << 16) | (c << 8) | d);
  return 1;
}

static int ParseUnsigned(const char *text, unsigned long long max, unsigned long long *out) {
  char *end = NULL;
  errno = 0;
  const unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > max) return 0;
  *out = v;
  return 1;
}

/* A rate with an optional K, M or G suffix (10^3, 10^6, 10^9). */
static int ParseRate(const char *text, uint64_t *out) {
  char *end = NULL;
  errno = 0;
  const double v = strtod(text, &end);
  if (errno != 0 || end == text || v < 0) return 0;
  double scale = 1;
  if (*end == 'K') scale = 1e3, ++end;
  else if (*end == 'M') scale = 1e6, ++end;
  else if (*end == 'G') scale = 1e9, ++end;
  if (*end != '\0' || v * scale > 1e11) return 0;
  *out = (uint64_t)(v * scale);
  return 1;
}

static int ParseArgs(int argc, char **argv, Options *o) {
  memset(o, 0, sizeof *o);
  o->timeout_s = 120;
  o->min_receivers = 1;
  o->folder = -1;
  if (argc < 2) return Usage("no mode");
  if (strcmp(argv[1], "send") == 0) o->send = 1;
  else if (strcmp(argv[1], "receive") != 0) return Usage("mode is send or receive");
  int folder_given = 0;
  int i = 2;
  for (; i < argc; ++i) {
    const char *a = argv[i];
    if (a[0] != '-' || a[1] != '-') break;
    if (strcmp(a, "--") == 0) {
      ++i;
      break;
    }
    if (strcmp(a, "--once") == 0) { o->once = 1; continue; }
    if (strcmp(a, "--subdirs") == 0) { o->subdirs = 1; continue; }
    if (i + 1 >= argc) return Usage("an option lacks its value");
    const char *v = argv[++i];
    unsigned long long n = 0;
    if (strcmp(a, "--group") == 0) {
      if (!ParseAddress(v, &o->group)) return Usage("bad --group");
    } else if (strcmp(a, "--iface") == 0) {
      if (!ParseAddress(v, &o->iface)) return Usage("bad --iface");
    } else if (strcmp(a, "--port") == 0) {
      if (!ParseUnsigned(v, 65535 - BRELK_REPLY_PORT_OFFSET, &n) || n == 0)
        return Usage("bad --port");
      o->port = (int32_t)n;
    } else if (strcmp(a, "--timeout") == 0) {
      if (!ParseUnsigned(v, 3600, &n) || n == 0) return Usage("bad --timeout");
      o->timeout_s = (unsigned)n;
    } else if (strcmp(a, "--min-receivers") == 0) {
      if (!ParseUnsigned(v, MAX_CLIENTS, &n)) return Usage("bad --min-receivers");
      o->min_receivers = (int)n;
    } else if (strcmp(a, "--wait") == 0) {
      if (!ParseUnsigned(v, 600, &n)) return Usage("bad --wait");
      o->wait_s = (unsigned)n;
    } else if (strcmp(a, "--rate") == 0) {
      if (!ParseRate(v, &o->rate)) return Usage("bad --rate");
    } else if (strcmp(a, "--target") == 0) {
      o->target = v;
    } else if (strcmp(a, "--folder") == 0) {
      char *end = NULL;
      const long id = strtol(v, &end, 10);
      if (end == v || *end != '\0' || id < -1 || id > 0x7fffffffL) return Usage("bad --folder");
      o->folder = (int32_t)id;
      folder_given = 1;
    } else {
      return Usage("unknown option");
    }
  }
  o->names = argv + i;
  o->name_count = argc - i;
  if (o->send) {
    if (o->once) return Usage("--once is for receive");
    if (o->name_count == 0) return Usage("nothing to send");
    if (folder_given && o->target != NULL) return Usage("--target and --folder exclude each other");
    if (!folder_given && o->target == NULL) o->target = "C:\\in";
  } else {
    if (!o->once) return Usage("receive takes --once (one task, then exit)");
    if (o->name_count != 0) return Usage("receive takes no names");
  }
  return -1;
}

/* last_name holds the name printed last (BRELK_MAX_PATH + 1 bytes). */
static void PrintMessage(const MSG *m, char *last_name) {
  printf("msg=%u w=%llu l=%lld", (unsigned)m->message, (unsigned long long)m->wParam,
         (long long)m->lParam);
  if (m->message == WM_TRANS_FILE && m->lParam != 0) {
    /* The text is the library's and the next block overwrites it: copy it. */
    const char *name = (const char *)m->lParam;
    if (strncmp(last_name, name, BRELK_MAX_PATH) != 0) {
      printf(" name=%.*s", BRELK_MAX_PATH, name);
      strncpy(last_name, name, BRELK_MAX_PATH);
      last_name[BRELK_MAX_PATH] = '\0';
    }
  }
  putchar('\n');
}

/* Waits for the next message; 0 when the time-out timer fired first. */
static int NextMessage(MSG *m) {
  for (;;) {
    const BOOL got = GetMessageA(m, NULL, 0, 0);
    if (got <= 0) return 0; /* WM_QUIT or an error: nothing more will come */
    if (m->message == WM_TIMER && m->wParam == TIMER_ID) return 0;
    if (m->message == WM_TRANS_BEGIN || m->message == WM_TRANS_END ||
        m->message == WM_TRANS_FILE)
      return 1;
    DispatchMessageA(m);
  }
}

static int Receive(HWND window, const Options *o) {
  if (!InitClient(window, o->group, o->port, o->iface)) {
    char cause[512];
    BrelkGetLastError(cause, sizeof cause);
    fprintf(stderr, "InitClient failed: %s\n", cause);
    return EXIT_INIT_FAILED;
  }
  StartReceive();
  printf("listening\n");
  fflush(stdout);
  SetTimer(window, TIMER_ID, o->timeout_s * 1000u, NULL);
  char last_name[BRELK_MAX_PATH + 1] = "";
  int status = EXIT_TIMEOUT;
  MSG m;
  while (NextMessage(&m)) {
    PrintMessage(&m, last_name);
    /* wParam 0 with lParam 0 is a copy of the sender's stop notice; the
     * receiver stays up for the next task. */
    if (m.message != WM_TRANS_END || (m.wParam == 0 && m.lParam == 0)) continue;
    printf("end code=%llu complete=%lld\n", (unsigned long long)m.wParam, (long long)m.lParam);
    if (m.wParam == 0 && m.lParam == 1) status = EXIT_OK;
    else if (m.wParam == ERROR_DISK_FULL || m.wParam == ERR_TARGET_NOT_FIXED)
      status = EXIT_TASK_REFUSED;
    else if (m.wParam == ERR_SERVER_LOST) status = EXIT_SERVER_LOST;
    else status = EXIT_TASK_FAILED;
    break;
  }
  KillTimer(window, TIMER_ID);
  if (status == EXIT_TIMEOUT) printf("timeout\n");
  fflush(stdout);
  DeInitClient();
  return status;
}

/* InitServer until at least min receivers answer or the wait is over. */
static int Collect(HWND window, const Options *o, int *receivers) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (!InitServer(window, o->group, o->port, o->iface)) {
      char cause[512];
      BrelkGetLastError(cause, sizeof cause);
      /* A found sender is also posted as WM_TRANS_END 1006. */
      char last_name[BRELK_MAX_PATH + 1] = "";
      int exists = 0;
      MSG m;
      while (PeekMessageA(&m, NULL, WM_TRANS_END, WM_TRANS_END, PM_REMOVE)) {
        PrintMessage(&m, last_name);
        if (m.wParam == ERR_SERVER_EXISTS) exists = 1;
      }
      if (exists) {
        fprintf(stderr, "another sender is active on the group and port\n");
        return EXIT_SERVER_EXISTS;
      }
      fprintf(stderr, "InitServer failed: %s\n", cause);
      return EXIT_INIT_FAILED;
    }
    *receivers = BrelkGetClientCount();
    if (*receivers >= o->min_receivers) return EXIT_OK;
    if (GetTickCount() - start >= o->wait_s * 1000u) break;
    DeInitServer();
    Sleep(500);
  }
  DeInitServer();
  fprintf(stderr, "%d receivers answered, %d needed\n", *receivers, o->min_receivers);
  return EXIT_FEW_RECEIVERS;
}

static int Send(HWND window, const Options *o) {
  int receivers = 0;
  int status = Collect(window, o, &receivers);
  printf("receivers %d\n", receivers);
  fflush(stdout);
  if (status != EXIT_OK) return status;

  SetTargetPath(o->folder, o->target != NULL ? o->target : "");
  SetSubDirTrans(o->subdirs);
  CStringArray *selection = BrelkNewStringArray();
  for (int i = 0; i < o->name_count; ++i) BrelkStringArrayAdd(selection, o->names[i]);
  const int selected = SetSelectFiles(selection);
  printf("selection %d\n", selected);
  fflush(stdout);
  if (selected != SELECT_OK && selected != SELECT_FILES_LEFT_OUT) {
    DeInitServer();
    BrelkFreeStringArray(selection);
    return EXIT_USAGE;
  }
  BrelkSetSendRate(o->rate);
  StartSend();

  SetTimer(window, TIMER_ID, o->timeout_s * 1000u, NULL);
  char last_name[BRELK_MAX_PATH + 1] = "";
  int ended = 0;
  unsigned long long code = 0;
  MSG m;
  while (!ended && NextMessage(&m)) {
    PrintMessage(&m, last_name);
    if (m.message == WM_TRANS_END) {
      code = m.wParam;
      ended = 1;
    }
  }
  KillTimer(window, TIMER_ID);
  if (!ended) StopSend();
  /* DeInitServer returns after the sender's threads: whatever they posted is
   * queued by then. A stop caused by a failure posts 0 first and the code
   * after it. */
  DeInitServer();
  while (PeekMessageA(&m, NULL, WM_TRANS_BEGIN, WM_TRANS_FILE, PM_REMOVE)) {
    if (m.message != WM_TRANS_BEGIN && m.message != WM_TRANS_END && m.message != WM_TRANS_FILE)
      continue;
    PrintMessage(&m, last_name);
    if (m.message == WM_TRANS_END && m.wParam != 0 && code == 0) code = m.wParam;
  }
  BrelkFreeStringArray(selection);
  if (!ended) {
    printf("timeout\n");
    fflush(stdout);
    return EXIT_TIMEOUT;
  }
  printf("end code=%llu complete=0\n", code);
  ERR_INFO info;
  memset(&info, 0, sizeof info);
  int listed = GetErrInfo(&info);
  if (listed < 0) listed = 0;
  if (listed > MAX_CLIENTS) listed = MAX_CLIENTS;
  for (int i = 0; i < listed; ++i) {
    const uint32_t a = ntohl(info.Entries[i].dwClientAddr);
    printf("failed %u.%u.%u.%u %d\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255,
           (int)info.Entries[i].nCode);
  }
  fflush(stdout);
  if (code != 0) return EXIT_SEND_FAILED;
  return listed > 0 ? EXIT_RECEIVERS_FAILED : EXIT_OK;
}

int main(int argc, char **argv) {
  Options o;
  const int parsed = ParseArgs(argc, argv, &o);
  if (parsed >= 0) return parsed;
  BrelkSetDebugOutput(PrintDebug, NULL);
  /* A message-only window: no display needed, messages only. */
  HWND window = CreateWindowExA(0, "STATIC", "brelk_win_host", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                NULL, NULL, NULL);
  if (window == NULL) {
    fprintf(stderr, "no window (error %lu)\n", GetLastError());
    return EXIT_INTERNAL;
  }
  const int status = o.send ? Send(window, &o) : Receive(window, &o);
  DestroyWindow(window);
  fflush(stdout);
  return status;
}
