/*
 * Tests the message queue that stands in for a window: order, capacity, the descriptor to poll,
 * time-outs, waking from other threads, and handles that are null or destroyed. Messages go in
 * through PostWindowMessage or the platform's PostMessage and come out through BrelkGetMessage,
 * which returns 1 for a message, 0 for a time-out and -1 for a destroyed window. The fixture gives
 * each of its tests a new queue; the plain tests manage their own handles.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "brelk.h"
#include "platform/platform.h"
#include "platform/window_queue.h"

namespace brelk {
namespace {

// The zero time-out makes poll report the present state without waiting.
bool FdReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

class WindowQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { hwnd_ = BrelkCreateWindow(); ASSERT_NE(hwnd_, nullptr); }
  void TearDown() override { BrelkDestroyWindow(hwnd_); }
  HWND hwnd_ = nullptr;
};

TEST_F(WindowQueueTest, MessagesArriveInOrderThroughThePlatform) {
  for (int i = 0; i < 5; ++i) {
    // The negative lParam shows that the sign survives the trip through the queue.
    ASSERT_TRUE(DefaultPlatform().PostMessage(hwnd_, WM_TRANS_FILE, i, -i));
  }
  for (int i = 0; i < 5; ++i) {
    BRELK_MSG m{};
    ASSERT_EQ(BrelkGetMessage(hwnd_, &m, 0), 1);
    EXPECT_EQ(m.message, static_cast<uint32_t>(WM_TRANS_FILE));
    EXPECT_EQ(m.wParam, static_cast<uintptr_t>(i));
    EXPECT_EQ(m.lParam, -i);
  }
  BRELK_MSG m{};
  EXPECT_EQ(BrelkGetMessage(hwnd_, &m, 0), 0);
}

TEST_F(WindowQueueTest, PostsPastTheCapacityAreDropped) {
  for (size_t i = 0; i < kWindowQueueCapacity; ++i) {
    ASSERT_TRUE(PostWindowMessage(hwnd_, 1, i, 0));
  }
  EXPECT_FALSE(PostWindowMessage(hwnd_, 1, 99999, 0));
  BRELK_MSG m{};
  size_t got = 0;
  while (BrelkGetMessage(hwnd_, &m, 0) == 1) {
    // The values must run from 0 without a gap, so a full queue refuses the new message and keeps
    // the old ones.
    EXPECT_EQ(m.wParam, got);
    ++got;
  }
  EXPECT_EQ(got, kWindowQueueCapacity);
  // Room again once read.
  EXPECT_TRUE(PostWindowMessage(hwnd_, 1, 0, 0));
}

TEST_F(WindowQueueTest, ProgressMessagesLeaveRoomForTheEnd) {
  size_t accepted = 0;
  while (PostWindowMessage(hwnd_, WM_TRANS_FILE, 0, 0)) ++accepted;
  // WM_TRANS_FILE is refused once only the reserve is left, while the other message number in the
  // test above could fill the whole queue.
  EXPECT_EQ(accepted, kWindowQueueCapacity - kWindowQueueReserve);
  EXPECT_TRUE(PostWindowMessage(hwnd_, WM_TRANS_END, 0, 1));
  BRELK_MSG m{};
  for (size_t i = 0; i < accepted; ++i) ASSERT_EQ(BrelkGetMessage(hwnd_, &m, 0), 1);
  ASSERT_EQ(BrelkGetMessage(hwnd_, &m, 0), 1);
  EXPECT_EQ(m.message, static_cast<uint32_t>(WM_TRANS_END));
}

TEST_F(WindowQueueTest, FdIsReadableExactlyWhileAMessageWaits) {
  int fd = BrelkWindowFd(hwnd_);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(FdReadable(fd));
  ASSERT_TRUE(PostWindowMessage(hwnd_, 7, 0, 0));
  ASSERT_TRUE(PostWindowMessage(hwnd_, 8, 0, 0));
  EXPECT_TRUE(FdReadable(fd));
  BRELK_MSG m{};
  ASSERT_EQ(BrelkGetMessage(hwnd_, &m, 0), 1);
  // Two posts and one read leave one message, so a read must not clear the descriptor while others
  // wait.
  EXPECT_TRUE(FdReadable(fd));
  ASSERT_EQ(BrelkGetMessage(hwnd_, &m, 0), 1);
  EXPECT_FALSE(FdReadable(fd));
}

TEST(WindowQueue, PostsToNullOrDestroyedHandlesAreDroppedAndHandlesAreNotReused) {
  HWND a = BrelkCreateWindow();
  ASSERT_NE(a, nullptr);
  BrelkDestroyWindow(a);
  // Made right after a was destroyed, when a handle built from a freed address could most easily
  // come out the same.
  HWND b = BrelkCreateWindow();
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_FALSE(PostWindowMessage(a, 1, 0, 0));
  EXPECT_FALSE(PostWindowMessage(nullptr, 1, 0, 0));
  BRELK_MSG m{};
  EXPECT_EQ(BrelkGetMessage(b, &m, 0), 0);  // nothing leaked into the new queue
  EXPECT_EQ(BrelkGetMessage(a, &m, 0), -1);
  EXPECT_EQ(BrelkWindowFd(a), -1);
  BrelkDestroyWindow(b);
}

TEST_F(WindowQueueTest, TimeOutReturnsZeroAfterAboutTheAskedTime) {
  BRELK_MSG m{};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(BrelkGetMessage(hwnd_, &m, 150), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound is exact, because the wait must not end early; the upper one is loose, so a
  // busy machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(WindowQueueTest, EndlessWaitWakesOnAPostFromAnotherThread) {
  std::thread poster([this] {
    // Gives the main thread time to be blocked already; if it is not, the message simply waits in
    // the queue and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PostWindowMessage(hwnd_, WM_TRANS_END, 0, 1);
  });
  BRELK_MSG m{};
  // EXPECT rather than ASSERT: leaving the test before join would destroy a joinable thread, which
  // ends the program.
  EXPECT_EQ(BrelkGetMessage(hwnd_, &m, -1), 1);
  EXPECT_EQ(m.message, static_cast<uint32_t>(WM_TRANS_END));
  poster.join();
}

TEST(WindowQueue, DestroyWakesAWaiter) {
  HWND h = BrelkCreateWindow();
  std::thread waiter([h] {
    BRELK_MSG m{};
    // The result is -1 in either order: when the window goes during the wait, or when it is gone
    // before the call starts.
    EXPECT_EQ(BrelkGetMessage(h, &m, -1), -1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  BrelkDestroyWindow(h);
  waiter.join();
}

TEST(WindowQueue, AQueueThatCannotBeMadeSaysWhy) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // No descriptor left: the limit is the lowest one free now.
  const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  // Frees the number again. With 0, 1 and 2 open, lowest is 3, and a limit of 3 allows only
  // descriptors 0 to 2, so the next one asked for fails with EMFILE.
  close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  HWND hwnd = BrelkCreateWindow();
  // Restored before the result is checked, so that a failing assertion does not leave later tests
  // without descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(hwnd, nullptr);
  char cause[256];
  // The cause must name both the step that failed and the system's error number, which the two
  // searches below look for separately.
  ASSERT_GT(BrelkGetLastError(cause, sizeof cause), 0);
  EXPECT_NE(std::string(cause).find("make an eventfd for a message queue: "), std::string::npos)
      << cause;
  EXPECT_NE(std::string(cause).find("(errno " + std::to_string(EMFILE) + ")"), std::string::npos)
      << cause;
}

}  // namespace
}  // namespace brelk
