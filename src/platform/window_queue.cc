/*
 * Implements message queues that threads can post to, wait on or poll through a descriptor. A
 * registry maps handle numbers to shared queues; posting and reading find the queue under the
 * registry's lock, then work under the queue's own. The shared pointer keeps a queue and its
 * descriptor alive for a call still running while another thread destroys the handle.
 */
#include "platform/window_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/posix_platform.h"

namespace brelk {
namespace {

class WindowQueue {
 public:
  explicit WindowQueue(int fd) : fd_(fd) {}
  ~WindowQueue() { close(fd_); }
  int fd() const { return fd_; }

  bool Post(const BRELK_MSG &msg) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t limit = kWindowQueueCapacity;
    // Progress messages stop at 10000 - 64 = 9936 queued.
    if (msg.message == WM_TRANS_FILE) limit -= kWindowQueueReserve;
    if (destroyed_ || messages_.size() >= limit) return false;
    messages_.push_back(msg);
    // Only the first message writes, so one read clears the counter however many were queued.
    // Doing both under mu_ keeps the descriptor in step with the deque.
    if (messages_.size() == 1) {
      uint64_t one = 1;
      // A non-blocking eventfd only refuses a write at its 2^64-2 limit,
      // which one write per empty-to-full change never reaches.
      [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
    }
    cv_.notify_one();
    return true;
  }

  // 1 with a message, 0 on time-out, -1 once destroyed.
  int Get(BRELK_MSG *out, int32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [this] { return destroyed_ || !messages_.empty(); };
    if (timeout_ms < 0) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
      return 0;
    }
    // The wait ended with nothing queued, so the queue was destroyed.
    if (messages_.empty()) return -1;
    *out = messages_.front();
    messages_.pop_front();
    if (messages_.empty()) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = read(fd_, &count, sizeof count);
    }
    return 1;
  }

  void Destroy() {
    std::lock_guard<std::mutex> lock(mu_);
    destroyed_ = true;
    messages_.clear();
    uint64_t count;
    // The descriptor is non-blocking, so this returns at once even if no message was waiting.
    [[maybe_unused]] ssize_t n = read(fd_, &count, sizeof count);
    // Every waiter has to wake and return -1, not just one.
    cv_.notify_all();
  }

 private:
  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BRELK_MSG> messages_;
  bool destroyed_ = false;
};

struct Registry {
  std::mutex mu;
  // Starts at 1 because handle 0 would be the null handle.
  uintptr_t next_id = 1;
  std::map<uintptr_t, std::shared_ptr<WindowQueue>> queues;
};

Registry &Windows() {
  static Registry *registry = new Registry;  // outlives every static user
  return *registry;
}

std::shared_ptr<WindowQueue> Find(HWND hwnd) {
  if (hwnd == nullptr) return nullptr;
  Registry &r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.queues.find(reinterpret_cast<uintptr_t>(hwnd));
  return it == r.queues.end() ? nullptr : it->second;
}

}  // namespace

bool PostWindowMessage(HWND hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  std::shared_ptr<WindowQueue> q = Find(hwnd);
  return q != nullptr && q->Post(BRELK_MSG{message, wparam, lparam});
}

HWND CreateWindowQueue() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    RecordPosixError("make an eventfd for a message queue", errno);
    return nullptr;
  }
  std::shared_ptr<WindowQueue> q;
  try {
    q = std::make_shared<WindowQueue>(fd);
  } catch (...) {
    // No queue owns the descriptor yet; from here on its destructor closes it.
    close(fd);
    return nullptr;
  }
  Registry &r = Windows();
  std::lock_guard<std::mutex> lock(r.mu);
  uintptr_t id = r.next_id++;
  try {
    r.queues.emplace(id, std::move(q));
  } catch (...) {
    return nullptr;
  }
  return reinterpret_cast<HWND>(id);
}

void DestroyWindowQueue(HWND hWnd) {
  std::shared_ptr<WindowQueue> q;
  {
    Registry &r = Windows();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.queues.find(reinterpret_cast<uintptr_t>(hWnd));
    if (it == r.queues.end()) return;
    q = std::move(it->second);
    r.queues.erase(it);
  }
  // Runs after the registry lock is released; a post that found the queue earlier is then refused
  // by destroyed_.
  q->Destroy();
}

int32_t GetWindowMessage(HWND hWnd, BRELK_MSG *out, int32_t timeoutMs) {
  std::shared_ptr<WindowQueue> q = Find(hWnd);
  if (q == nullptr || out == nullptr) return -1;
  return q->Get(out, timeoutMs);
}

int WindowQueueFd(HWND hWnd) {
  std::shared_ptr<WindowQueue> q = Find(hWnd);
  // The descriptor stays owned by the queue, which closes it when the last reference goes.
  return q == nullptr ? -1 : q->fd();
}

}  // namespace brelk
