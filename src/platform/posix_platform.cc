/*
 * Runs threads, clocks and sleeps on the standard library and Linux calls, and keeps the record of
 * the last failure. One platform object, made at first use, serves the whole process. A failing
 * system call's errno goes through RecordPosixError into a per-thread record, which LastError
 * copies out on that same thread, so a failure has to be read on the thread that met it.
 */
#include "platform/posix_platform.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/debug_output.h"
#include "platform/window_queue.h"

namespace brelk {
namespace {

thread_local PlatformError t_last_error;

class PosixThread final : public Thread {
 public:
  // id_ is read from thread_, so thread_ must stay declared before it. The saved id still
  // identifies the thread after a join, when get_id() would give the empty id.
  explicit PosixThread(std::thread thread) : thread_(std::move(thread)), id_(thread_.get_id()) {}
  ~PosixThread() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable()) return;
    if (IsCurrent()) {
      // A thread cannot join itself, and destroying a joinable std::thread ends the process, so
      // the last owner running on the thread itself lets it go.
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  void Join() override {
    // Tested before locking: another thread may hold mu_ while it waits for this one to end, and
    // waiting for mu_ here would deadlock both.
    if (IsCurrent()) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.joinable()) thread_.join();
  }
  bool IsCurrent() const override { return std::this_thread::get_id() == id_; }

 private:
  std::mutex mu_;
  std::thread thread_;
  const std::thread::id id_;
};

}  // namespace

Platform *PosixPlatform() {
  static PosixPlatformImpl *platform = new PosixPlatformImpl;  // never destroyed
  return platform;
}

Platform &DefaultPlatform() { return *PosixPlatform(); }

std::unique_ptr<Thread> PosixPlatformImpl::StartThread(std::function<void()> body,
                                                       ThreadPriority priority) {
  try {
    std::thread t([body = std::move(body), priority] {
      if (priority == ThreadPriority::kAboveNormal) {
        // Raising priority needs privilege; without it the thread runs at
        // normal priority.
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -1);
      }
      body();
    });
    return std::make_unique<PosixThread>(std::move(t));
  } catch (const std::system_error &) {
    return nullptr;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

// Steady time has an arbitrary start and ignores clock changes, so only differences mean anything.
// Fractions are cut: 1999 microseconds read as 1 here and as 1999 in NowUs.
uint64_t PosixPlatformImpl::NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void PosixPlatformImpl::SleepMs(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint64_t PosixPlatformImpl::NowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void PosixPlatformImpl::SleepUs(uint32_t us) {
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

void PosixPlatformImpl::Yield() { sched_yield(); }

std::chrono::nanoseconds PosixPlatformImpl::RealDuration(uint32_t ms) {
  return std::chrono::milliseconds(ms);
}

std::string PosixPlatformImpl::CodePageRoundTrip(const std::string &text) {
  // Linux names are plain bytes: nothing is lost on the way.
  return text;
}

int PosixPlatformImpl::CheckPlatform() { return 1; }

// err is a copy, so calls made in here may change errno without harming the record.
void RecordPosixError(std::string operation, int err) {
  char buf[256];
  // The GNU strerror_r returns its text, which need not be in buf.
  const char *text = strerror_r(err, buf, sizeof buf);
  t_last_error.operation = std::move(operation);
  t_last_error.error_number = err;
  t_last_error.reason = text != nullptr ? text : "";
}

PlatformError PosixPlatformImpl::LastError() { return t_last_error; }

void PosixPlatformImpl::ClearLastError() { t_last_error = PlatformError{}; }

std::string AddressText(uint32_t addr) {
  // Zeroed, so a failed conversion yields an empty string.
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = addr;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string AddressText(const SockAddr &addr) {
  // The port is in host byte order, unlike the address, and prints as it is.
  return AddressText(addr.addr) + ":" + std::to_string(addr.port);
}

void PosixPlatformImpl::DebugOutput(const char *text) { DeliverToDebugSink(text); }

bool PosixPlatformImpl::PostMessage(HWND hwnd, uint32_t message, uintptr_t wparam,
                                    intptr_t lparam) {
  return PostWindowMessage(hwnd, message, wparam, lparam);
}

}  // namespace brelk
