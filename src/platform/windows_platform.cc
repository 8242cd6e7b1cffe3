// Threads, time, the host's window and debug channel, code pages and the
// causes of failures of the Windows platform.
#include "platform/windows_api.h"

#include <process.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>

#include "platform/debug_output.h"
#include "platform/windows_platform.h"

namespace brelk {
namespace {

thread_local PlatformError t_last_error;

std::atomic<bool> g_unloading{false};
std::atomic<bool> g_process_ending{false};

// A thread made with _beginthreadex (the C runtime's threads), so that the
// runtime's per-thread state is set up and released with it.
class WindowsThread final : public Thread {
 public:
  WindowsThread(HANDLE handle, unsigned id) : handle_(handle), id_(id) {}
  ~WindowsThread() override {
    if (handle_ == nullptr) return;
    // Called on the thread itself this only lets go of the handle: the
    // thread ends on its own.
    if (!IsCurrent() && !WindowsUnloading()) WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
  }
  // Gives the handle back to the caller (a thread that never started).
  void Release() { handle_ = nullptr; }
  void Join() override {
    if (handle_ == nullptr || IsCurrent() || WindowsUnloading()) return;
    WaitForSingleObject(handle_, INFINITE);
  }
  bool IsCurrent() const override { return GetCurrentThreadId() == id_; }

 private:
  HANDLE handle_;
  const DWORD id_;
};

// What a new thread runs, and the reference to the module that holds its
// code: while a worker runs, a host's FreeLibrary cannot unmap the code
// under it; the module goes when its last worker has ended.
struct ThreadStart {
  std::function<void()> body;
  HMODULE module = nullptr;
};

unsigned __stdcall ThreadMain(void *arg) {
  HMODULE module = nullptr;
  {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart *>(arg));
    module = start->module;
    try {
      start->body();
    } catch (...) {
      // Nothing crosses a thread's end; the body reports its own failures.
    }
  }
  // The module's reference is let go by the system after the last
  // instruction of ours.
  if (module != nullptr) FreeLibraryAndExitThread(module, 0);
  return 0;
}

// A reference to the module whose code this is (Brelk.dll, or the program
// the library is linked into); nullptr when none could be taken.
HMODULE ReferenceOwnModule() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&ThreadMain), &module)) {
    return nullptr;
  }
  return module;
}

}  // namespace

void MarkWindowsUnload(bool process_ending) {
  g_process_ending.store(process_ending);
  g_unloading.store(true);
}

bool WindowsUnloading() { return g_unloading.load(); }

bool WindowsProcessEnding() { return g_process_ending.load(); }

Platform &DefaultPlatform() {
  static WindowsPlatformImpl *platform = new WindowsPlatformImpl;  // never destroyed
  return *platform;
}

std::unique_ptr<Thread> WindowsPlatformImpl::StartThread(std::function<void()> body,
                                                         ThreadPriority priority) {
  auto *arg = new (std::nothrow) ThreadStart{std::move(body), nullptr};
  if (arg == nullptr) return nullptr;
  arg->module = ReferenceOwnModule();
  auto release = [arg] {
    if (arg->module != nullptr) FreeLibrary(arg->module);
    delete arg;
  };
  unsigned id = 0;
  // Made suspended so that its priority is in force before it runs.
  const uintptr_t h = _beginthreadex(nullptr, 0, ThreadMain, arg, CREATE_SUSPENDED, &id);
  if (h == 0) {
    RecordWindowsError("start a thread", GetLastError());
    release();
    return nullptr;
  }
  HANDLE handle = reinterpret_cast<HANDLE>(h);
  if (priority == ThreadPriority::kAboveNormal) {
    // Best effort: a thread that keeps normal priority still works.
    SetThreadPriority(handle, THREAD_PRIORITY_ABOVE_NORMAL);
  }
  auto forget = [&] {
    // The thread has not run a single instruction of its own: ending it
    // leaves nothing behind, and the body goes back to nobody.
    TerminateThread(handle, 1);
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
    release();
  };
  std::unique_ptr<Thread> thread(new (std::nothrow) WindowsThread(handle, id));
  if (thread == nullptr) {
    forget();
    return nullptr;
  }
  if (ResumeThread(handle) == static_cast<DWORD>(-1)) {
    RecordWindowsError("resume a new thread", GetLastError());
    static_cast<WindowsThread *>(thread.get())->Release();
    thread.reset();
    forget();
    return nullptr;
  }
  return thread;
}

uint64_t WindowsPlatformImpl::NowMs() { return NowUs() / 1000; }

uint64_t WindowsPlatformImpl::NowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void WindowsPlatformImpl::SleepMs(uint32_t ms) { Sleep(ms); }

void WindowsPlatformImpl::SleepUs(uint32_t us) {
  // Sleep counts in the scheduler's ticks (1 to 16 ms), too coarse for
  // pacing: whole milliseconds but the last are slept, the rest is spent
  // giving up the processor until the time has come.
  const uint64_t until = NowUs() + us;
  if (us >= 2000) Sleep(us / 1000 - 1);
  while (NowUs() < until) SwitchToThread();
}

void WindowsPlatformImpl::Yield() { Sleep(0); }

std::chrono::nanoseconds WindowsPlatformImpl::RealDuration(uint32_t ms) {
  return std::chrono::milliseconds(ms);
}

std::wstring WidenAnsi(const std::string &text) {
  if (text.empty()) return std::wstring();
  if (text.size() > 0x7fffffff) return std::wstring();
  const int in = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), in, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_ACP, 0, text.data(), in, wide.data(), n) != n) return std::wstring();
  return wide;
}

std::string NarrowAnsi(const std::wstring &text) {
  if (text.empty()) return std::string();
  if (text.size() > 0x7fffffff) return std::string();
  const int in = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_ACP, 0, text.data(), in, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string narrow(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, text.data(), in, narrow.data(), n, nullptr, nullptr) != n)
    return std::string();
  return narrow;
}

std::string WindowsPlatformImpl::CodePageRoundTrip(const std::string &text) {
  return NarrowAnsi(WidenAnsi(text));
}

int WindowsPlatformImpl::CheckPlatform() {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const BOOL ok = GetVersionExA(&info);
#pragma GCC diagnostic pop
  return ok && info.dwPlatformId == VER_PLATFORM_WIN32_NT ? 1 : 0;
}

void RecordWindowsError(std::string operation, unsigned long err) {
  char buf[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           err, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf,
                           nullptr);
  // The system's texts end in ".\r\n"; a cause is one line.
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' ||
                   buf[n - 1] == '.')) {
    --n;
  }
  t_last_error.operation = std::move(operation);
  t_last_error.error_number = static_cast<int>(err);
  t_last_error.reason.assign(buf, n);
}

PlatformError WindowsPlatformImpl::LastError() { return t_last_error; }

void WindowsPlatformImpl::ClearLastError() { t_last_error = PlatformError{}; }

void WindowsPlatformImpl::DebugOutput(const char *text) {
  OutputDebugStringA(text);
  DeliverToDebugSink(text);
}

bool WindowsPlatformImpl::PostMessage(HWND hwnd, uint32_t message, uintptr_t wparam,
                                      intptr_t lparam) {
  // A post that fails records nothing: it follows the failure it reports.
  return PostMessageA(hwnd, message, static_cast<WPARAM>(wparam),
                      static_cast<LPARAM>(lparam)) != FALSE;
}

}  // namespace brelk
