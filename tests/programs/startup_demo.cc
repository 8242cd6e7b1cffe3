// Start-up and shut-down of both sides of the library, narrated for
// scripts/demo. Uses only the public header, as a host program would.
// Exit status 0 when InitServer and InitClient both succeeded.
#include <brelk.h>

#include <cstdio>
#include <cstring>

namespace {

// Texts come as the library writes them, most without a line end.
void PrintDebug(const char *text, void *) {
  const size_t n = std::strlen(text);
  std::printf("    [debug] %s%s", text, n > 0 && text[n - 1] == '\n' ? "" : "\n");
}

void DrainMessages(HWND window) {
  BRELK_MSG msg{};
  while (BrelkGetMessage(window, &msg, 0) == 1) {
    std::printf("    message %u wParam=%lu lParam=%ld\n", msg.message,
                static_cast<unsigned long>(msg.wParam), static_cast<long>(msg.lParam));
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  BrelkSetDebugOutput(PrintDebug, nullptr);
  HWND window = BrelkCreateWindow();
  if (window == nullptr) {
    std::printf("cannot create a message window\n");
    return 1;
  }

  std::printf("sender:   InitServer(window, 0, 0, 0)  (group 235.9.2.9, port 27001)\n");
  const int server = InitServer(window, 0, 0, 0);
  std::printf("          -> %d\n", server);
  DrainMessages(window);
  std::printf("sender:   DeInitServer() -> %d\n", DeInitServer());

  std::printf("receiver: InitClient(window, 0, 0, 0)\n");
  const int client = InitClient(window, 0, 0, 0);
  std::printf("          -> %d\n", client);
  DrainMessages(window);
  std::printf("receiver: DeInitClient() -> %d\n", DeInitClient());

  BrelkSetDebugOutput(nullptr, nullptr);
  BrelkDestroyWindow(window);
  const bool ok = server == 1 && client == 1;
  std::printf("%s\n", ok ? "start-up and shut-down: OK" : "start-up and shut-down: FAILED");
  return ok ? 0 : 1;
}
