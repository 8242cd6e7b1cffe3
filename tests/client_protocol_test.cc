// The receiver's protocol on a logical clock: its receive loop runs on the
// test's thread over a script of datagrams, each due at a given time, with no
// socket and no other thread. The clock moves only when the receiver waits,
// so the master's requests, their repetition and the window are checked to
// the millisecond, and every run is the same. (The real sockets and threads
// are client_transfer_net_test's.)
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "brelk.h"
#include "client/multicast_client.h"
#include "protocol/packets.h"
#include "support/fake_platform.h"
#include "support/fake_sender.h"
#include "support/temp_target.h"

namespace brelk::test {
namespace {

constexpr uint64_t kStart = 1000000;  // the logical clock at the start, ms
const SockAddr kSender{0x0100007F, 40000};
const SockAddr kOtherHost{0x0200007F, 40000};

// A platform whose data socket reads a script and whose clock is logical.
class ScriptPlatform : public FakePlatform {
 public:
  struct Sent {
    uint64_t at;  // ms after kStart
    std::vector<uint8_t> bytes;
    SockAddr to;
  };
  struct Post {
    uint32_t message;
    uintptr_t wparam;
    intptr_t lparam;
  };

  // A datagram due at ms after kStart.
  void Add(uint64_t at, const SockAddr &from, std::vector<uint8_t> bytes) {
    script_.push_back(Entry{kStart + at, from, std::move(bytes)});
  }
  std::function<void()> on_end;
  std::vector<Sent> sent;
  std::vector<Post> posted;

  bool SocketStartup() override { return true; }
  void SocketCleanup() override {}
  Socket OpenUdpSocket() override { return next_socket_++; }
  bool SetReuseAddress(Socket) override { return true; }
  bool SetReceiveBuffer(Socket, int) override { return true; }
  bool Bind(Socket, const SockAddr &) override { return true; }
  bool SetMulticastInterface(Socket, uint32_t) override { return true; }
  bool JoinGroup(Socket, uint32_t, uint32_t) override { return true; }
  bool LeaveGroup(Socket, uint32_t, uint32_t) override { return true; }
  bool SetMulticastTtl(Socket, int) override { return true; }
  bool SetNonBlocking(Socket) override { return true; }
  void CloseSocket(Socket) override {}
  bool SendTo(Socket, const void *data, size_t n, const SockAddr &to) override {
    const auto *b = static_cast<const uint8_t *>(data);
    sent.push_back(Sent{now_ - kStart, std::vector<uint8_t>(b, b + n), to});
    return true;
  }
  bool PostMessage(HWND, uint32_t message, uintptr_t wparam, intptr_t lparam) override {
    posted.push_back(Post{message, wparam, lparam});
    return true;
  }
  // The data socket is the first one opened; the report socket hears nothing.
  int ReceiveFrom(Socket s, void *buf, size_t cap, SockAddr *from) override {
    if (s != kDataSocket) return -1;
    if (script_.empty()) {
      End();
      return -1;
    }
    Entry e = std::move(script_.front());
    script_.pop_front();
    if (e.at > now_) now_ = e.at;  // a blocking read waits for it
    const size_t n = std::min(cap, e.bytes.size());
    std::copy(e.bytes.begin(), e.bytes.begin() + static_cast<long>(n), static_cast<uint8_t *>(buf));
    *from = e.from;
    return static_cast<int>(n);
  }
  int ReceiveBatch(Socket s, uint8_t *buffers, size_t stride, size_t max, int *sizes,
                   SockAddr *from) override {
    return Platform::ReceiveBatch(s, buffers, stride, max, sizes, from);
  }
  bool WaitReadable(Socket s, uint32_t timeout_ms) override {
    if (s != kDataSocket) return false;
    if (script_.empty()) {
      End();
      return false;
    }
    if (script_.front().at <= now_ + timeout_ms) {
      if (script_.front().at > now_) now_ = script_.front().at;
      return true;
    }
    now_ += timeout_ms;
    return false;
  }
  uint64_t NowMs() override { return now_; }
  uint64_t NowUs() override { return now_ * 1000; }
  void SleepMs(uint32_t ms) override { now_ += ms; }
  void SleepUs(uint32_t us) override { now_ += us / 1000; }
  std::unique_ptr<Thread> StartThread(std::function<void()>, ThreadPriority) override {
    return nullptr;  // the heartbeat watch is tested on its own
  }

 private:
  static constexpr Socket kDataSocket = 100;
  struct Entry {
    uint64_t at;
    SockAddr from;
    std::vector<uint8_t> bytes;
  };
  void End() {
    if (on_end) on_end();
  }
  std::deque<Entry> script_;
  Socket next_socket_ = kDataSocket;
  uint64_t now_ = kStart;
};

std::vector<uint8_t> Task(const std::vector<FakeFile> &files, const std::string &path,
                          uint32_t total = 0) {
  if (total == 0)
    for (const FakeFile &f : files) total += f.Blocks();
  uint8_t field[NAME_FIELD_SIZE];
  const uint32_t len = FillNameField(field, path);
  std::vector<uint8_t> b(TASK_SIZE);
  EncodeTask(b.data(), total, static_cast<uint32_t>(files.size()), -1, field, len);
  return b;
}

std::vector<uint8_t> Block(const std::vector<FakeFile> &files, uint32_t file, uint32_t block,
                           uint8_t type = PKT_DATA) {
  const FakeFile &f = files[file - 1];
  uint8_t field[NAME_FIELD_SIZE];
  const uint32_t len = FillNameField(field, f.name);
  const size_t off = std::min(size_t{block} * BLOCK_SIZE, f.contents.size());
  const size_t n = std::min<size_t>(BLOCK_SIZE, f.contents.size() - off);
  std::vector<uint8_t> b(DATA_PACKET_SIZE);
  b.resize(EncodeData(b.data(), type, file, block, f.LastBlock(), type == PKT_DATA ? 1 : 0,
                      static_cast<uint16_t>(f.contents.size() % BLOCK_SIZE), field, len,
                      Bytes(reinterpret_cast<const uint8_t *>(f.contents.data()) + off, n)));
  return b;
}

std::vector<uint8_t> Finish() {
  std::vector<uint8_t> b(FINISH_SIZE);
  EncodeFinish(b.data(), 0);
  return b;
}

std::vector<uint8_t> Master(uint32_t v) {
  std::vector<uint8_t> b(MASTER_SIZE);
  EncodeMaster(b.data(), v);
  return b;
}

class Protocol : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.SetDriveType(DriveType::kFixed);
    fake.SetFreeBytes(1ull << 40);
    fake.on_end = [this] {
      std::lock_guard<std::mutex> l(client.m_AbortLock);
      client.m_Abort = true;
    };
    ASSERT_EQ(client.InitClient(reinterpret_cast<HWND>(0x1), 0, 27301, 0), 1);
  }
  void TearDown() override { client.DeInitClient(); }

  // The task and its first pass without the blocks in skip, then PKT_FINISH
  // at 100 ms.
  void Pass(const std::vector<FakeFile> &files, const std::set<std::pair<uint32_t, uint32_t>> &skip) {
    fake.Add(0, kSender, Task(files, target.dos()));
    for (uint32_t f = 1; f <= files.size(); ++f)
      for (uint32_t b = 0; b < files[f - 1].Blocks(); ++b)
        if (skip.count({f, b}) == 0) fake.Add(1, kSender, Block(files, f, b));
    fake.Add(100, kSender, Finish());
  }
  void Run() { client.ReceiveLoop(); }
  // The replies as "TYPE args @ms".
  std::vector<std::string> Replies() const {
    std::vector<std::string> out;
    for (const ScriptPlatform::Sent &s : fake.sent) {
      const std::string at = " @" + std::to_string(s.at);
      switch (s.bytes[2]) {
        case PKT_ACK:
          out.push_back("ACK " + std::to_string(ReadU32(&s.bytes[3])) + "," +
                        std::to_string(ReadU32(&s.bytes[7])) + at);
          break;
        case PKT_ANSWER:
          out.push_back("ANSWER " + std::to_string(ReadU32(&s.bytes[3])) + at);
          break;
        case PKT_FINISH:
          out.push_back("FINISH " + std::to_string(s.bytes[3]) + at);
          break;
        default:
          out.push_back("type " + std::to_string(s.bytes[2]) + at);
      }
    }
    return out;
  }
  std::vector<uintptr_t> Ends() const {
    std::vector<uintptr_t> out;
    for (const ScriptPlatform::Post &p : fake.posted)
      if (p.message == WM_TRANS_END) out.push_back(p.wparam);
    return out;
  }

  ScriptPlatform fake;
  TempTarget target;
  CMultiCastClient client{fake};
  const std::vector<FakeFile> files = {{"\\a.bin", std::string(10 * BLOCK_SIZE - 100, 'a')}};
};

using Lines = std::vector<std::string>;

// Blocks 3, 4 and 7 are lost. The master asks for the smallest missing
// block, asks again when no resend comes within three round trips (10 ms
// assumed, so 35 ms), and says "nothing missing" (file count + 1) at the end.
TEST_F(Protocol, TheMasterAsksAgainOnItsDeadlineAndWalksTheLedger) {
  Pass(files, {{1, 3}, {1, 4}, {1, 7}});
  fake.Add(200, kSender, Master(1));
  fake.Add(280, kSender, Block(files, 1, 3, PKT_RESEND));  // after two repetitions
  fake.Add(300, kSender, Block(files, 1, 4, PKT_RESEND));
  fake.Add(310, kSender, Block(files, 1, 7, PKT_RESEND));
  Run();
  EXPECT_EQ(Replies(), (Lines{"ANSWER 3 @100", "ACK 1,3 @200", "ACK 1,3 @235", "ACK 1,3 @270",
                              "ACK 1,4 @280", "ACK 1,7 @300", "ACK 2,0 @310"}));
  EXPECT_EQ(client.m_Core.ledger().Count(), 0u);
}

TEST_F(Protocol, AWindowKeepsThatManyRequestsInFlight) {
  client.SetRepairWindow(3);
  Pass(files, {{1, 3}, {1, 4}, {1, 7}, {1, 8}});
  fake.Add(200, kSender, Master(1));
  fake.Add(210, kSender, Block(files, 1, 3, PKT_RESEND));
  fake.Add(220, kSender, Block(files, 1, 4, PKT_RESEND));
  fake.Add(230, kSender, Block(files, 1, 7, PKT_RESEND));
  fake.Add(240, kSender, Block(files, 1, 8, PKT_RESEND));
  Run();
  // Three at once; each block that arrives asks for one more while there is
  // one; the last tells the sender that nothing is missing.
  EXPECT_EQ(Replies(), (Lines{"ANSWER 4 @100", "ACK 1,3 @200", "ACK 1,4 @200", "ACK 1,7 @200",
                              "ACK 1,8 @210", "ACK 2,0 @240"}));
}

// What the end of the pass counts as missing, for gaps of every kind.
TEST_F(Protocol, GapsOfThePassAreCountedAtItsEnd) {
  const std::vector<FakeFile> three = {{"\\a", std::string(5 * BLOCK_SIZE, 'a')},
                                       {"\\b", std::string(3 * BLOCK_SIZE + 1, 'b')},
                                       {"\\c", std::string(2 * BLOCK_SIZE + 7, 'c')}};
  struct Case {
    const char *what;
    std::set<std::pair<uint32_t, uint32_t>> skip;
    uint32_t answer;
  } cases[] = {
      {"nothing lost", {}, 0},
      {"a middle block", {{1, 2}}, 1},
      {"the first blocks of the task", {{1, 0}, {1, 1}}, 2},
      {"the tail of the pass", {{3, 1}, {3, 2}}, 2},
      {"across a file boundary", {{1, 4}, {1, 5}, {2, 0}, {2, 1}}, 4},
      // Only its block 0 until a resend of it shows how long it is.
      {"a whole middle file", {{2, 0}, {2, 1}, {2, 2}, {2, 3}}, 1},
      {"the whole last file", {{3, 0}, {3, 1}, {3, 2}}, 1},
  };
  for (const Case &k : cases) {
    ScriptPlatform p;
    p.SetDriveType(DriveType::kFixed);
    p.SetFreeBytes(1ull << 40);
    CMultiCastClient c(p);
    p.on_end = [&c] {
      std::lock_guard<std::mutex> l(c.m_AbortLock);
      c.m_Abort = true;
    };
    ASSERT_EQ(c.InitClient(nullptr, 0, 27301, 0), 1);
    p.Add(0, kSender, Task(three, target.dos()));
    for (uint32_t f = 1; f <= three.size(); ++f)
      for (uint32_t b = 0; b < three[f - 1].Blocks(); ++b)
        if (k.skip.count({f, b}) == 0) p.Add(1, kSender, Block(three, f, b));
    p.Add(100, kSender, Finish());
    c.ReceiveLoop();
    uint32_t answer = UINT32_MAX;
    for (const ScriptPlatform::Sent &s : p.sent)
      if (s.bytes[2] == PKT_ANSWER) answer = ReadU32(&s.bytes[3]);
    EXPECT_EQ(answer, k.answer) << k.what;
    c.DeInitClient();
  }
}

// A task that must end as failed ends once: one PKT_FINISH 1 to its sender
// and one WM_TRANS_END with the code, however many packets follow.
TEST_F(Protocol, AFailedTaskIsToldOnce) {
  const std::vector<FakeFile> other = {{"\\y", std::string(5 * BLOCK_SIZE + 1, 'Y')}};
  struct Case {
    const char *what;
    std::function<void(ScriptPlatform &)> after_pass;
    std::vector<uintptr_t> ends;
    uint32_t total = 0;  // the task's announced blocks (0: its files' sum)
  } cases[] = {
      {"a repeat of the task",
       [&](ScriptPlatform &p) { p.Add(150, kSender, Task(files, target.dos())); }, {}},
      {"a new task from its sender",
       [&](ScriptPlatform &p) {
         for (int i = 0; i < 3; ++i) p.Add(150, kSender, Task(other, target.dos()));
       },
       {ERR_TASK_REPLACED}},
      {"the task again from another host",
       [&](ScriptPlatform &p) { p.Add(150, kOtherHost, Task(files, target.dos())); },
       {ERR_TASK_REPLACED}},
      // The file's 10 blocks and block 0 of the file not yet seen do not
      // fit into the 10 announced.
      {"a file claiming more than the task announced",
       [&](ScriptPlatform &p) {
         for (int i = 0; i < 3; ++i) p.Add(150, kSender, Block(files, 1, 5, PKT_RESEND));
       },
       {ERR_TASK_MALFORMED}, 10},
  };
  for (const Case &k : cases) {
    ScriptPlatform p;
    p.SetDriveType(DriveType::kFixed);
    p.SetFreeBytes(1ull << 40);
    CMultiCastClient c(p);
    p.on_end = [&c] {
      std::lock_guard<std::mutex> l(c.m_AbortLock);
      c.m_Abort = true;
    };
    ASSERT_EQ(c.InitClient(reinterpret_cast<HWND>(0x1), 0, 27301, 0), 1);
    // With an announced total, the task names a second file.
    std::vector<FakeFile> announced = files;
    if (k.total != 0) announced.push_back(FakeFile{"\\z", "z"});
    p.Add(0, kSender, Task(announced, target.dos(), k.total));
    if (k.total == 0) p.Add(1, kSender, Block(files, 1, 0));
    k.after_pass(p);
    c.ReceiveLoop();
    std::vector<uintptr_t> ends;
    for (const ScriptPlatform::Post &m : p.posted)
      if (m.message == WM_TRANS_END) ends.push_back(m.wparam);
    EXPECT_EQ(ends, k.ends) << k.what;
    int failed = 0;
    for (const ScriptPlatform::Sent &s : p.sent)
      if (s.bytes[2] == PKT_FINISH && s.bytes[3] == 1) ++failed;
    EXPECT_EQ(failed, k.ends.empty() ? 0 : 1) << k.what;
    c.DeInitClient();
  }
}

}  // namespace
}  // namespace brelk::test
