// Whole tasks against a scripted sender: lossless transfers, gaps and their
// repair by the master scheme, the end of a task, refusals, the heartbeat
// watch, and the receiver's defences (pinned sender, bad datagrams, names
// outside the target, write failures, teardown mid-task).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brelk.h"
#include "client/multicast_client.h"
#include "support/fake_platform.h"
#include "protocol/compact_packets.h"
#include "support/fake_sender.h"
#include "support/test_window.h"
#include "support/temp_target.h"

namespace brelk::test {
namespace {

constexpr uint16_t kPort = 27201;

std::string Contents(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed * 31 + i * 7 + i / 13) % 251);
  return s;
}

using Blocks = std::set<std::pair<uint32_t, uint32_t>>;

// A disk that can stall: while stalled, every write waits until released.
class StallingPlatform : public FakePlatform {
 public:
  void Stall() {
    std::lock_guard<std::mutex> l(mu_);
    stalled_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    stalled_ = false;
    cv_.notify_all();
  }
  std::unique_ptr<File> WrapFile(std::unique_ptr<File> f) override {
    return std::make_unique<StallingFile>(std::move(f), this);
  }

 private:
  class StallingFile : public ForwardingFile {
   public:
    StallingFile(std::unique_ptr<File> f, StallingPlatform *p) : ForwardingFile(std::move(f)), p_(p) {}
    IoStatus WriteAt(uint64_t offset, const void *buf, size_t n) override {
      {
        std::unique_lock<std::mutex> l(p_->mu_);
        p_->cv_.wait(l, [this] { return !p_->stalled_; });
      }
      return ForwardingFile::WriteAt(offset, buf, n);
    }

   private:
    StallingPlatform *p_;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;

 public:
  // The receive thread's pauses (nothing else of the receiver sleeps in
  // microseconds).
  std::atomic<int> pauses{0};
  void SleepUs(uint32_t us) override {
    ++pauses;
    FakePlatform::SleepUs(us);
  }
};

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.SetDriveType(DriveType::kFixed);
    fake.SetFreeBytes(1ull << 40);
    wnd = CreateTestWindow();
    ASSERT_TRUE(sender.ok());
  }
  void TearDown() override {
    client.DeInitClient();
    DestroyTestWindow(wnd);
    EXPECT_EQ(fake.StartupBalance(), 0);
  }
  void Start() {
    ASSERT_EQ(client.InitClient(wnd, 0, kPort, 0), 1);
    client.StartReceive();
  }
  // ServerOs and the three copies of the task, as a sender starts one.
  void Announce(const std::vector<FakeFile> &files) {
    sender.ServerOs(1);
    for (int i = 0; i < 3; ++i) sender.Task(files, -1, target.dos());
  }
  // The next WM_TRANS_END within ms, skipping other messages (counted).
  std::optional<TestMessage> NextEnd(int ms = 5000) {
    TestMessage m;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count());
      if (GetTestMessage(wnd, &m, std::max(left, 1)) != 1) continue;
      if (m.message == WM_TRANS_BEGIN) ++begins;
      if (m.message == WM_TRANS_FILE) {
        ++file_messages;
        file_names.push_back(reinterpret_cast<const char *>(m.lParam));
      }
      if (m.message == WM_TRANS_END) return m;
    }
    return std::nullopt;
  }
  void ExpectEnd(uintptr_t code, intptr_t lparam, int ms = 5000) {
    std::optional<TestMessage> m = NextEnd(ms);
    ASSERT_TRUE(m.has_value()) << "no WM_TRANS_END";
    EXPECT_EQ(m->wParam, code);
    EXPECT_EQ(m->lParam, lparam);
  }
  void ExpectNoEnd(int ms) { EXPECT_FALSE(NextEnd(ms).has_value()); }
  // Plays the master scheme with this receiver until it asks for nothing;
  // returns the acknowledgements seen.
  std::vector<std::pair<uint32_t, uint32_t>> Repair(const std::vector<FakeFile> &files) {
    std::vector<std::pair<uint32_t, uint32_t>> acks;
    sender.Master(sender.ReceiverAt(), 1);
    for (int i = 0; i < 1000; ++i) {
      std::optional<Reply> ack = sender.WaitFor(PKT_ACK, 3000);
      if (!ack) {
        ADD_FAILURE() << "no PKT_ACK";
        return acks;
      }
      uint32_t f = ack->U32(3), b = ack->U32(7);
      acks.emplace_back(f, b);
      if (f == files.size() + 1) break;
      sender.Block(files, f, b, PKT_RESEND);
    }
    sender.Master(sender.ReceiverAt(), 0);
    std::optional<Reply> fin = sender.WaitFor(PKT_FINISH, 3000);
    EXPECT_TRUE(fin.has_value());
    if (fin) {
      EXPECT_EQ(fin->U32(3), 0u);
    }
    return acks;
  }
  // The release of a master that lacks nothing: PKT_FINISH 0, the end 0,
  // and the files in place.
  void ReleaseComplete(const std::vector<FakeFile> &files) {
    sender.Master(sender.ReceiverAt(), 0);
    std::optional<Reply> fin = sender.WaitFor(PKT_FINISH, 3000);
    ASSERT_TRUE(fin.has_value());
    EXPECT_EQ(fin->U32(3), 0u);
    ExpectEnd(0, 1);
    client.DeInitClient();
    ExpectFiles(files);
  }
  void ExpectFiles(const std::vector<FakeFile> &files) {
    for (const FakeFile &f : files) EXPECT_EQ(target.Read(f.name), f.contents) << f.name;
    ExpectNoTemporaryFiles();
  }
  void ExpectNoTemporaryFiles() {
    for (const auto &e : std::filesystem::recursive_directory_iterator(target.native()))
      EXPECT_NE(e.path().extension(), ".brelk") << e.path();
  }
  uint32_t Answer() {
    std::optional<Reply> r = sender.WaitFor(PKT_ANSWER, 5000);
    EXPECT_TRUE(r.has_value()) << "no PKT_ANSWER";
    return r ? r->U32(3) : 0xFFFFFFFFu;
  }

  StallingPlatform fake;
  TempTarget target;
  HWND wnd = nullptr;
  FakeSender sender{ParseIpv4(DEFAULT_GROUP), kPort};
  CMultiCastClient client{fake};
  int begins = 0, file_messages = 0;
  // The names the progress messages pointed to, read when needed.
  std::vector<const char *> file_names;
};

std::vector<FakeFile> SampleFiles() {
  return {
      {"\\a.txt", Contents(3000, 1)},
      {"\\sub\\b.bin", Contents(2 * BLOCK_SIZE, 2)},
      {"\\empty.txt", ""},
      {"\\sub\\deep\\c.bin", Contents(31 * BLOCK_SIZE + 5, 3)},
  };
}

TEST_F(Transfer, LosslessTaskWritesIdenticalFilesAndDirectories) {
  Start();
  std::vector<FakeFile> files = SampleFiles();
  Announce(files);
  sender.EmptyDirs({"\\e1", "\\sub\\e2\\e3"});
  sender.Pass(files);
  for (int i = 0; i < 3; ++i) sender.Finish();
  EXPECT_EQ(Answer(), 0u);
  ExpectEnd(0, 1);
  // The later copies of the task are repeats: one beginning.
  EXPECT_EQ(begins, 1);
  uint32_t blocks = 0;
  for (const FakeFile &f : files) blocks += f.Blocks();
  EXPECT_EQ(file_messages, static_cast<int>(blocks));
  // Read after the task: every message still names the file of its block.
  std::vector<std::string> named;
  for (const char *name : file_names) {
    if (named.empty() || named.back() != name) named.emplace_back(name);
  }
  std::vector<std::string> expected;
  for (const FakeFile &f : files) expected.push_back(f.name);
  EXPECT_EQ(named, expected);
  ExpectFiles(files);
  EXPECT_TRUE(target.IsDirectory("\\e1"));
  EXPECT_TRUE(target.IsDirectory("\\sub\\e2\\e3"));
}

TEST_F(Transfer, AnEmptyDirectoryThatCannotBeMadeIsNoSuccess) {
  fake.FailCreateDirectory("\\e1");
  Start();
  std::vector<FakeFile> files = {{"\\a.txt", Contents(100, 4)}};
  Announce(files);
  for (int i = 0; i < 3; ++i) sender.EmptyDirs({"\\e1"});  // reported once
  sender.Pass(files);
  sender.Finish();
  EXPECT_EQ(Answer(), 0u);
  // One end, with the failure: the end of the task tells nothing more.
  ExpectEnd(ERR_TARGET_FILE_OPEN, 0);
  ExpectNoEnd(300);
  int failed_finishes = 0;
  for (const Reply &r : sender.log())
    if (r.type() == PKT_FINISH && r.U32(3) % 256 == 1) ++failed_finishes;
  EXPECT_EQ(failed_finishes, 1);
}

TEST_F(Transfer, OlderLongerFileAtTheTargetIsReplacedWhole) {
  target.Write("\\a.txt", std::string(9000, 'X'));
  Start();
  std::vector<FakeFile> files = {{"\\a.txt", Contents(1500, 4)}};
  Announce(files);
  sender.Pass(files);
  sender.Finish();
  ExpectEnd(0, 1);
  // At the end the file is closed and in place, before any teardown.
  ExpectFiles(files);
  client.DeInitClient();
}

TEST_F(Transfer, SecondStartReceiveAfterACompletedTaskEndsAtOnce) {
  std::vector<FakeFile> files = {{"\\a.txt", Contents(100, 27)}};
  Start();
  Announce(files);
  sender.Pass(files);
  sender.Finish();
  ExpectEnd(0, 1);
  EXPECT_EQ(client.StartReceive(), 1);
  ExpectEnd(0, 1);
  sender.Collect();  // the new receive thread has ended: nobody answers
  EXPECT_FALSE(sender.WaitFor(PKT_CLIENT, 300).has_value());
}

struct GapCase {
  const char *what;
  Blocks skip;
  uint32_t answer;
  bool old_copy_of_file_2 = false;
};

void PrintTo(const GapCase &k, std::ostream *os) { *os << k.what; }

class Gaps : public Transfer, public ::testing::WithParamInterface<GapCase> {};

TEST_P(Gaps, RepairEndsWithEveryBlock) {
  const GapCase &k = GetParam();
  std::vector<FakeFile> files = {{"\\one", Contents(4 * BLOCK_SIZE + 10, 5)},
                                 {"\\two", Contents(2 * BLOCK_SIZE + 1, 6)},
                                 {"\\three", Contents(BLOCK_SIZE - 1, 7)},
                                 {"\\four", Contents(3 * BLOCK_SIZE + 2, 8)}};
  if (k.old_copy_of_file_2) target.Write("\\two", std::string(100, 'O'));
  Start();
  Announce(files);
  sender.Pass(files, k.skip);
  sender.Finish();
  EXPECT_EQ(Answer(), k.answer);
  Repair(files);
  ExpectEnd(0, 1);
  client.DeInitClient();
  ExpectFiles(files);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Gaps,
    ::testing::Values(
        GapCase{"middle block", {{1, 2}}, 1},
        GapCase{"first blocks of the task", {{1, 0}, {1, 1}}, 2},
        GapCase{"head of a file after a complete one", {{2, 0}}, 1},
        GapCase{"wholly missed middle file", {{2, 0}, {2, 1}, {2, 2}}, 1},
        GapCase{"wholly missed file with an old copy at the target", {{2, 0}, {2, 1}, {2, 2}}, 1,
                true},
        GapCase{"tail of the last file", {{4, 2}, {4, 3}}, 2},
        GapCase{"last file missed whole", {{4, 0}, {4, 1}, {4, 2}, {4, 3}}, 1},
        GapCase{"spread", {{1, 0}, {1, 4}, {2, 1}, {3, 0}, {4, 3}}, 5}),
    [](const ::testing::TestParamInfo<GapCase> &info) {
      std::string s = info.param.what;
      for (char &c : s)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return s;
    });

TEST_F(Transfer, MasterAcknowledgesTheSmallestMissingBlockEachTime) {
  std::vector<FakeFile> files = {{"\\one", Contents(5 * BLOCK_SIZE, 9)},
                                 {"\\two", Contents(BLOCK_SIZE + 3, 10)}};
  Start();
  Announce(files);
  sender.Pass(files, {{1, 1}, {1, 3}, {2, 0}});
  sender.Finish();
  EXPECT_EQ(Answer(), 3u);
  std::vector<std::pair<uint32_t, uint32_t>> acks = Repair(files);
  EXPECT_EQ(acks, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {1, 3}, {2, 0}, {3, 0}}));
  ExpectEnd(0, 1);
}

TEST_F(Transfer, TheReceiveThreadPausesWhileThePassStreamsButNeverInTheRepair) {
  std::vector<FakeFile> files = {{"\\one", Contents(3 * BLOCK_SIZE - 5, 16)}};
  Start();
  Announce(files);
  // A block of the pass alone in the socket: once it is handled, the thread
  // has drained the socket in mid-stream and pauses.
  sender.Block(files, 1, 0);
  for (int i = 0; i < 5000 && fake.pauses.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(fake.pauses.load(), 0);
  sender.Block(files, 1, 2);
  sender.Finish();
  EXPECT_EQ(Answer(), 1u);
  const int in_pass = fake.pauses.load();
  // Requests and resends go at once: a master asking block by block would
  // otherwise wait a pause per block.
  Repair(files);
  EXPECT_EQ(fake.pauses.load(), in_pass);
  ExpectEnd(0, 1);
  client.DeInitClient();
  ExpectFiles(files);
}

TEST_F(Transfer, WithARepairWindowTheMasterKeepsThatManyRequestsInFlight) {
  std::vector<FakeFile> files = {{"\\one", Contents(10 * BLOCK_SIZE, 14)},
                                 {"\\two", Contents(BLOCK_SIZE, 15)}};
  EXPECT_EQ(client.SetRepairWindow(3), 3);
  Start();
  Announce(files);
  sender.Pass(files, {{1, 1}, {1, 3}, {1, 5}, {1, 7}, {2, 0}});
  sender.Finish();
  EXPECT_EQ(Answer(), 5u);
  sender.Master(sender.ReceiverAt(), 1);
  // The appointment brings the first three missing blocks, in order, before
  // anything has been resent.
  std::vector<std::pair<uint32_t, uint32_t>> first;
  for (int i = 0; i < 3; ++i) {
    std::optional<Reply> ack = sender.WaitFor(PKT_ACK, 2000);
    ASSERT_TRUE(ack.has_value()) << "request " << i;
    first.emplace_back(ack->U32(3), ack->U32(7));
  }
  EXPECT_EQ(first, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {1, 3}, {1, 5}}));
  // One block arrives: room for the next one, and the block that came is
  // never asked for again.
  sender.Block(files, 1, 1, PKT_RESEND);
  std::optional<Reply> ack;
  do {
    ack = sender.WaitFor(PKT_ACK, 2000);
    ASSERT_TRUE(ack.has_value());
    EXPECT_FALSE(ack->U32(3) == 1 && ack->U32(7) == 1);
  } while (!(ack->U32(3) == 1 && ack->U32(7) == 7));
  for (auto [f, b] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 3}, {1, 5}, {1, 7}, {2, 0}})
    sender.Block(files, f, b, PKT_RESEND);
  do {
    ack = sender.WaitFor(PKT_ACK, 2000);
    ASSERT_TRUE(ack.has_value());
  } while (ack->U32(3) != files.size() + 1);
  ReleaseComplete(files);
}

TEST_F(Transfer, MasterAsksAgainWhenAResendDoesNotCome) {
  std::vector<FakeFile> files = {{"\\one", Contents(5 * BLOCK_SIZE, 12)}};
  Start();
  Announce(files);
  sender.Pass(files, {{1, 2}});
  sender.Finish();
  EXPECT_EQ(Answer(), 1u);
  sender.Master(sender.ReceiverAt(), 1);
  // The resend is "lost": the same request comes again, then once more.
  for (int i = 0; i < 3; ++i) {
    std::optional<Reply> ack = sender.WaitFor(PKT_ACK, 2000);
    ASSERT_TRUE(ack.has_value()) << "request " << i;
    EXPECT_EQ(ack->U32(3), 1u);
    EXPECT_EQ(ack->U32(7), 2u);
  }
  sender.Block(files, 1, 2, PKT_RESEND);
  std::optional<Reply> done = sender.WaitFor(PKT_ACK, 2000);
  ASSERT_TRUE(done.has_value());
  while (done && done->U32(3) != 2u) done = sender.WaitFor(PKT_ACK, 2000);  // late repeats
  ASSERT_TRUE(done.has_value());
  ReleaseComplete(files);
}

TEST_F(Transfer, AppointmentClosesAPassWhoseFinishWasLost) {
  // Every PKT_FINISH and the file's tail are lost: the appointment must
  // close the pass and count the tail, not report "nothing lacking".
  std::vector<FakeFile> files = {{"\\one", Contents(4 * BLOCK_SIZE - 7, 13)}};
  Start();
  Announce(files);
  sender.Pass(files, {{1, 3}});
  std::vector<std::pair<uint32_t, uint32_t>> acks = Repair(files);
  std::vector<uint32_t> answers;
  for (const Reply &r : sender.log())
    if (r.type() == PKT_ANSWER) answers.push_back(r.U32(3));
  EXPECT_EQ(answers, std::vector<uint32_t>{1u});
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.front(), (std::pair<uint32_t, uint32_t>{1, 3}));
  ExpectEnd(0, 1);
  client.DeInitClient();
  ExpectFiles(files);
}

TEST_F(Transfer, MasterZeroWithNothingOutstandingFinishes) {
  std::vector<FakeFile> files = {{"\\one", Contents(3 * BLOCK_SIZE, 11)}};
  Start();
  Announce(files);
  sender.Pass(files, {{1, 1}});
  sender.Finish();
  EXPECT_EQ(Answer(), 1u);
  // Not the master: the resend fills the block and nothing is acknowledged.
  sender.Block(files, 1, 1, PKT_RESEND);
  EXPECT_FALSE(sender.WaitFor(PKT_ACK, 300).has_value());
  ExpectNoEnd(100);
  ReleaseComplete(files);
}

TEST_F(Transfer, NotMasterEndsTheTaskWithTheRightCode) {
  struct Case {
    const char *what;
    uint8_t complete, retry;
    bool fill_first;
    uintptr_t code;
    intptr_t lparam;
  } cases[] = {
      {"retry cycle with blocks outstanding", 0, 1, false, ERROR_TIMEOUT, 0},
      {"complete with nothing outstanding", 1, 0, true, 0, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<FakeFile> files = {{"\\one", Contents(3 * BLOCK_SIZE, 12)}};
    Start();
    Announce(files);
    sender.Pass(files, {{1, 1}});
    sender.Finish();
    EXPECT_EQ(Answer(), 1u);
    if (k.fill_first) sender.Block(files, 1, 1, PKT_RESEND);
    sender.NotMaster(sender.ReceiverAt(), k.complete, k.retry);
    ExpectEnd(k.code, k.lparam);
    client.DeInitClient();
  }
}

TEST_F(Transfer, DiskCheckRefusesOrAccepts) {
  std::vector<FakeFile> files = {{"\\one", Contents(10 * BLOCK_SIZE, 13)}};
  const uint64_t need = 11ull * BLOCK_SIZE;
  struct Case {
    const char *what;
    DriveType type;
    uint64_t free;
    uint32_t total_blocks;  // 0: the files' own
    uintptr_t code;         // 0: accepted
  } cases[] = {
      {"one byte short", DriveType::kFixed, need - 1, 0, ERROR_DISK_FULL},
      {"exactly enough", DriveType::kFixed, need, 0, 0},
      {"RAM disk", DriveType::kRamDisk, 1ull << 40, 0, ERR_TARGET_NOT_FIXED},
      {"network drive", DriveType::kRemote, 1ull << 40, 0, ERR_TARGET_NOT_FIXED},
      // 4,000,000 blocks need about 4.4 GB; cut to 32 bits they would fit.
      {"4 GiB and more", DriveType::kFixed, 4ull << 30, 4000000, ERROR_DISK_FULL},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    fake.SetDriveType(k.type);
    fake.SetFreeBytes(k.free);
    Start();
    begins = 0;
    if (k.total_blocks != 0)
      sender.TaskRaw(k.total_blocks, 1, -1, target.dos());
    else
      sender.Task(files, -1, target.dos());
    if (k.code == 0) {
      ExpectNoEnd(300);
      EXPECT_EQ(begins, 1);
    } else {
      std::optional<Reply> fin = sender.WaitFor(PKT_FINISH, 2000);
      ASSERT_TRUE(fin.has_value());
      EXPECT_EQ(fin->U32(3), 1u);
      ExpectEnd(k.code, 0);
      EXPECT_EQ(begins, 0);
    }
    client.DeInitClient();
  }
}

TEST_F(Transfer, LostHeartbeatEndsWith1004AfterAbout16Seconds) {
  fake.SetClockSpeed(20);
  std::vector<FakeFile> files = {{"\\one", Contents(100, 14)}};
  Start();
  sender.Task(files, -1, target.dos());
  uint64_t start = fake.NowMs();
  std::optional<Reply> fin = sender.WaitFor(PKT_FINISH, 5000);
  uint64_t elapsed = fake.NowMs() - start;
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->U32(3), 1u);
  ExpectEnd(ERR_SERVER_LOST, 0);
  EXPECT_GE(elapsed, 11000u);
  EXPECT_LE(elapsed, 30000u);  // room for a loaded machine
}

TEST_F(Transfer, HeartbeatsKeepTheWatchSatisfied) {
  fake.SetClockSpeed(20);
  std::vector<FakeFile> files = {{"\\one", Contents(100, 15)}};
  Start();
  sender.Task(files, -1, target.dos());
  // 40 fake seconds with a heartbeat every 5 fake seconds (250 ms real).
  for (int i = 0; i < 8; ++i) {
    sender.Report();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_FALSE(sender.WaitFor(PKT_FINISH, 1).has_value());
  ExpectNoEnd(1);
}

TEST_F(Transfer, HeartbeatsFromAnotherHostDoNotCount) {
#if defined(_WIN32)
  // Wine binds a UDP socket bound to one local address to every address, so
  // a second loopback address is no second host there.
  GTEST_SKIP() << "needs a second loopback source address";
#endif
  fake.SetClockSpeed(20);
  std::vector<FakeFile> files = {{"\\one", Contents(100, 15)}};
  Start();
  sender.Task(files, -1, target.dos());
  FakeSender elsewhere(ParseIpv4(DEFAULT_GROUP), kPort, 0, ParseIpv4("127.0.0.2"));
  ASSERT_TRUE(elsewhere.ok());
  // A heartbeat every 5 fake seconds, for up to 40, from another host.
  std::optional<TestMessage> end;
  for (int i = 0; i < 8 && !end; ++i) {
    elsewhere.Report();
    end = NextEnd(250);
  }
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->wParam, static_cast<uintptr_t>(ERR_SERVER_LOST));
}

TEST_F(Transfer, OnlyTheTasksSenderCounts) {
  std::vector<FakeFile> files = {{"\\one", Contents(2 * BLOCK_SIZE + 7, 16)}};
  Start();
  Announce(files);
  sender.Pass(files);
  {
    // Another sender on the same channel (its own source port). Both reply
    // sockets share P + 2, so what the receiver would answer is looked for
    // on both.
    FakeSender intruder(ParseIpv4(DEFAULT_GROUP), kPort);
    ASSERT_TRUE(intruder.ok());
    std::vector<FakeFile> forged = {{"\\one", std::string(2 * BLOCK_SIZE + 7, 'F')}};
    intruder.Block(forged, 1, 0);
    intruder.Block(forged, 1, 0, PKT_RESEND);
    intruder.Stop();
    intruder.Master(intruder.ReceiverAt(), 0);
    std::vector<Reply> seen = intruder.Drain(300);
    for (const Reply &r : sender.Drain(50)) seen.push_back(r);
    for (const Reply &r : seen) EXPECT_NE(r.type(), PKT_FINISH);
    ExpectNoEnd(100);
  }
  sender.Finish();
  std::optional<Reply> answer = sender.WaitFor(PKT_ANSWER, 2000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->U32(3), 0u);
  ExpectEnd(0, 1);
  client.DeInitClient();
  ExpectFiles(files);
}

// While a task runs, a byte-identical copy of its PKT_TASK from its sender is
// a repeat and changes nothing; any other task ends the running one as
// failed instead of silently replacing it.
TEST_F(Transfer, ATaskWhileATaskRunsIsARepeatOrEndsIt) {
  std::vector<FakeFile> first = {{"\\x", Contents(3 * BLOCK_SIZE, 25)}};
  std::vector<FakeFile> second = {{"\\y", std::string(5 * BLOCK_SIZE + 1, 'Y')}};
  struct Case {
    const char *what;
    bool other_host;
    bool same_task;
  } cases[] = {
      {"a repeat of the task", false, true},
      {"a new task from its sender", false, false},
      {"the same task from another host", true, true},
      {"another host's task", true, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Start();
    begins = 0;
    Announce(first);
    sender.Pass(first, {{1, 2}});
    sender.Finish();
    EXPECT_EQ(Answer(), 1u);
    const bool repeat = !k.other_host && k.same_task;
    std::optional<FakeSender> other;
    if (k.other_host) other.emplace(ParseIpv4(DEFAULT_GROUP), kPort, 0, ParseIpv4("127.0.0.2"));
    FakeSender &from = other ? *other : sender;
    from.Task(k.same_task ? first : second, -1, target.dos());
    if (repeat) {
      Repair(first);
      ExpectEnd(0, 1);
    } else {
      // The running task's sender hears of the failure (both reply sockets
      // share P + 2, so either may hold it).
      std::optional<Reply> fin;
      for (int i = 0; i < 40 && !fin; ++i) {
        fin = sender.WaitFor(PKT_FINISH, 25);
        if (!fin && other) fin = other->WaitFor(PKT_FINISH, 25);
      }
      ASSERT_TRUE(fin.has_value());
      EXPECT_EQ(fin->U32(3), 1u);
      ExpectEnd(ERR_TASK_REPLACED, 0);
      // The new task was not taken.
      if (!k.same_task) from.Pass(second);
      ExpectNoEnd(200);
      EXPECT_FALSE(target.Exists("\\y"));
    }
    EXPECT_EQ(begins, 1);
    client.DeInitClient();
  }
}

// Per-file facts are fixed by the first block seen: blocks of the same file
// index that disagree (name, size) are dropped, so they are neither written
// nor counted as received.
TEST_F(Transfer, BlocksThatContradictTheirFileAreDropped) {
  std::vector<FakeFile> files = {{"\\one", Contents(3 * BLOCK_SIZE + 9, 31)}};
  struct Case {
    const char *what;
    std::vector<FakeFile> forged;
  } cases[] = {
      {"another name", {{"\\other", Contents(3 * BLOCK_SIZE + 9, 32)}}},
      {"another size", {{"\\one", Contents(3 * BLOCK_SIZE + 100, 33)}}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Start();
    Announce(files);
    sender.Block(files, 1, 0);
    sender.Block(k.forged, 1, 1);
    sender.Pass(files, {{1, 0}, {1, 1}});
    sender.Finish();
    EXPECT_EQ(Answer(), 1u);
    Repair(files);
    ExpectEnd(0, 1);
    client.DeInitClient();
    ExpectFiles(files);
    EXPECT_FALSE(target.Exists("\\other"));
  }
}

// Blocks that claim more than the task announced end it as malformed: the
// receiver never sizes files (or its ledger) after a forged claim.
TEST_F(Transfer, ClaimsBeyondTheAnnouncedTotalEndTheTaskAsMalformed) {
  // File 1 claims 5 blocks of a task of 5 blocks and 2 files.
  std::vector<FakeFile> files = {{"\\big", Contents(4 * BLOCK_SIZE + 1, 34)}, {"\\small", "s"}};
  struct Case {
    const char *what;
    uint32_t total_blocks, file_count;
    bool send_block;
    int expected_begins;
  } cases[] = {
      {"a file claims the blocks of another", 5, 2, true, 1},
      {"more files than a receiver holds", TaskFiles::kMaxFiles + 1, TaskFiles::kMaxFiles + 1, false,
       0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Start();
    begins = 0;
    sender.ServerOs(1);
    sender.TaskRaw(k.total_blocks, k.file_count, -1, target.dos());
    if (k.send_block) sender.Block(files, 1, 0);
    std::optional<Reply> fin = sender.WaitFor(PKT_FINISH, 2000);
    ASSERT_TRUE(fin.has_value());
    EXPECT_EQ(fin->U32(3), 1u);
    ExpectEnd(ERR_TASK_MALFORMED, 0);
    EXPECT_EQ(begins, k.expected_begins);
    client.DeInitClient();
    EXPECT_FALSE(target.Exists("\\big"));
  }
}

TEST_F(Transfer, StopIsReportedAndReceivingGoesOn) {
  std::vector<FakeFile> files = {{"\\one", Contents(500, 17)}};
  Start();
  Announce(files);
  for (int i = 0; i < 3; ++i) sender.Stop();
  for (int i = 0; i < 3; ++i) ExpectEnd(0, 0);
  sender.Pass(files);
  sender.Finish();
  ExpectEnd(0, 1);
}

TEST_F(Transfer, DataBeforeAnyTaskAndBadDatagramsAreDropped) {
  std::vector<FakeFile> files = {{"\\one", Contents(3 * BLOCK_SIZE + 9, 18)}};
  Start();
  sender.Block(files, 1, 0);  // before the task: dropped
  Announce(files);
  // A task packet cut short must not restart the task.
  std::vector<uint8_t> short_task(20, 0);
  short_task[0] = 0x91, short_task[1] = 0x02, short_task[2] = PKT_TASK;
  sender.Send(short_task);
  // The last block announcing more than a block of data.
  std::vector<uint8_t> big(DATA_PACKET_SIZE, 'B');
  uint8_t field[NAME_FIELD_SIZE];
  uint32_t len = FillNameField(field, "\\one");
  EncodeData(big.data(), PKT_DATA, 1, 3, 3, 1, 2000, field, len,
             Bytes(big.data() + DATA_HEADER_SIZE, BLOCK_SIZE));
  sender.Send(big);
  // Block 1 without its data.
  std::vector<uint8_t> cut(DATA_PACKET_SIZE);
  size_t n = EncodeData(cut.data(), PKT_DATA, 1, 1, 3, 1, 9, field, len, Bytes());
  cut.resize(n);
  sender.Send(cut);
  // The real pass, then block 1 again lost: the cut copy must not count.
  sender.Pass(files, {{1, 1}});
  sender.Finish();
  EXPECT_EQ(Answer(), 1u);
  Repair(files);
  ExpectEnd(0, 1);
  EXPECT_EQ(begins, 1);
  client.DeInitClient();
  ExpectFiles(files);
}

TEST_F(Transfer, NamesOutsideTheTargetAreNotWritten) {
  std::vector<FakeFile> files = {{"\\ok.txt", Contents(10, 19)},
                                 {"\\..\\escape.txt", Contents(10, 20)}};
  Start();
  Announce(files);
  sender.EmptyDirs({"\\..\\escaped-dir", "\\fine"});
  sender.Pass(files);
  sender.Finish();
  EXPECT_EQ(Answer(), 0u);
  // The directory fails the task; the file and the end of the task tell
  // nothing more, and never a success.
  ExpectEnd(ERR_TARGET_FILE_OPEN, 0);
  ExpectNoEnd(300);
  std::string parent = target.native().substr(0, target.native().rfind('/'));
  EXPECT_FALSE(std::filesystem::exists(parent + "/escape.txt"));
  EXPECT_FALSE(std::filesystem::exists(parent + "/escaped-dir"));
  EXPECT_TRUE(target.IsDirectory("\\fine"));
  client.DeInitClient();
  // A failed task leaves nothing of its files behind.
  EXPECT_FALSE(target.Exists("\\ok.txt"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.native()), {}), 1);
}

// On the compact wire a name comes from PKT_X_NAMES, and is held to the same
// rules: one outside the target fails the task as on the classic wire.
TEST_F(Transfer, ACompactNameOutsideTheTargetFailsTheTaskAsAClassicName) {
  std::vector<FakeFile> files = {{"\\ok.txt", Contents(10, 19)},
                                 {"\\..\\escape.txt", Contents(BLOCK_SIZE + 10, 20)}};
  Start();
  Announce(files);
  uint8_t field[NAME_FIELD_SIZE];
  const uint32_t len = FillNameField(field, target.dos());
  std::vector<uint8_t> task(TASK_SIZE);
  EncodeTask(task.data(), files[0].Blocks() + files[1].Blocks(), 2, -1, field, len);
  const uint32_t tag = TaskTag(Bytes(task));
  std::vector<uint8_t> names(COMPACT_MAX_DATAGRAM);
  NamesPacketWriter w(names.data(), names.size(), tag);
  for (uint32_t i = 0; i < files.size(); ++i)
    w.Add(i + 1, reinterpret_cast<const uint8_t *>(files[i].name.c_str()),
          static_cast<uint32_t>(files[i].name.size() + 1));
  names.resize(w.size());
  ASSERT_TRUE(sender.Send(names));
  for (uint32_t f = 1; f <= files.size(); ++f) {
    for (uint32_t b = 0; b < files[f - 1].Blocks(); ++b) {
      const std::string &c = files[f - 1].contents;
      const size_t off = size_t{b} * BLOCK_SIZE, n = std::min<size_t>(BLOCK_SIZE, c.size() - off);
      std::vector<uint8_t> p(X_DATA_HEADER_SIZE + n);
      uint8_t *body = WriteCompactHeader(p.data(), PKT_X_DATA, tag, f, b, files[f - 1].LastBlock(),
                                         static_cast<uint16_t>(c.size() % BLOCK_SIZE));
      std::copy_n(c.data() + off, n, body);
      ASSERT_TRUE(sender.Send(p));
    }
  }
  sender.Finish();
  EXPECT_EQ(Answer(), 0u);
  ExpectEnd(ERR_TARGET_FILE_OPEN, 0);
  std::string parent = target.native().substr(0, target.native().rfind('/'));
  EXPECT_FALSE(std::filesystem::exists(parent + "/escape.txt"));
  client.DeInitClient();
  EXPECT_FALSE(target.Exists("\\ok.txt"));
}

TEST_F(Transfer, BlocksBeyondAFullWriteQueueAreFetchedAgain) {
#if defined(_WIN32)
  // Under Wine two or three of the 192 blocks are now and then asked for
  // twice: a delay of Wine's longer than the shortest re-ask interval (5 ms
  // and three round trips) between an acknowledgement and its resend, it
  // seems, rather than a resend asked for while it waited for room.
  GTEST_SKIP() << "Wine's delays exceed the shortest re-ask interval now and then";
#endif
  // The disk stalls during the pass: the queue takes four blocks, the rest
  // count as lost instead of piling up, and the repair brings them, each
  // resend waiting for room in the queue.
  client.WriteQueueForTests().SetCapacity(4);
  fake.Stall();
  Start();
  std::vector<FakeFile> files = {{"\\big.bin", Contents(200 * BLOCK_SIZE + 7, 9)}};
  Announce(files);
  sender.Pass(files);
  for (int i = 0; i < 3; ++i) sender.Finish();
  // The write thread holds at most one run of 30; four wait in the queue.
  EXPECT_GE(Answer(), 201u - 30u - 4u);
  fake.Release();
  // A resend waits for room rather than being asked for again.
  std::vector<std::pair<uint32_t, uint32_t>> acks = Repair(files);
  EXPECT_EQ(Blocks(acks.begin(), acks.end()).size(), acks.size());
  ExpectEnd(0, 1);
  ExpectFiles(files);
}

TEST_F(Transfer, FullDiskIsReportedAndTheTaskDoesNotSucceed) {
  fake.DiskFullAfter(BLOCK_SIZE);
  std::vector<FakeFile> files = {{"\\big", Contents(40 * BLOCK_SIZE, 21)},
                                 {"\\small", Contents(10, 22)}};
  Start();
  Announce(files);
  sender.Pass(files);
  std::optional<Reply> fin = sender.WaitFor(PKT_FINISH, 2000);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->U32(3), 1u);
  ExpectEnd(ERROR_DISK_FULL, 0);
  sender.Finish();
  // The receiver went on to the end of the pass, and its end was told once:
  // no second end, and never a success.
  EXPECT_EQ(Answer(), 0u);
  ExpectNoEnd(500);
}

TEST_F(Transfer, CompleteIsAnsweredOnlyOnceTheWriterHasFlushedEveryFile) {
  fake.Stall();
  Start();
  std::vector<FakeFile> files = {{"\\a.txt", Contents(3 * BLOCK_SIZE, 25)},
                                 {"\\d\\b.txt", Contents(10, 26)}};
  Announce(files);
  sender.Pass(files);
  sender.Finish();
  // Every block arrived, but the disk has not taken them yet.
  EXPECT_FALSE(sender.WaitFor(PKT_ANSWER, 300).has_value());
  fake.Release();
  EXPECT_EQ(Answer(), 0u);
  ExpectEnd(0, 1);
  ExpectFiles(files);
}

// A commit that fails is a failure, reported to the sender and the host,
// and the old file stays under its name.
TEST_F(Transfer, FailedCommitIsReportedAndKeepsTheOldFile) {
  struct Case {
    const char *what;
    Op op;
    FsStatus status;
    uintptr_t code;
    bool old_stays;  // false: the rename was done before the failure
  } cases[] = {
      {"flush finds the disk full", Op::kSyncFile, FsStatus::kDiskFull, ERROR_DISK_FULL, true},
      {"rename fails", Op::kRename, FsStatus::kError, ERR_TARGET_FILE_OPEN, true},
      {"folder flush fails", Op::kSyncDirectory, FsStatus::kError, ERR_TARGET_FILE_OPEN, false}};
  uint16_t port = kPort;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    target.Write("\\a.txt", "old");
    fake.FailFsAs(k.status);
    fake.FailNext(k.op);
    FakeSender s(ParseIpv4(DEFAULT_GROUP), ++port);
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(client.InitClient(wnd, 0, port, 0), 1);
    client.StartReceive();
    std::vector<FakeFile> files = {{"\\a.txt", Contents(2 * BLOCK_SIZE, 27)}};
    s.ServerOs(1);
    s.Task(files, -1, target.dos());
    s.Pass(files);
    s.Finish();
    std::optional<Reply> fin = s.WaitFor(PKT_FINISH, 3000);
    ASSERT_TRUE(fin.has_value());
    EXPECT_EQ(fin->U32(3) % 256, 1u);
    ExpectEnd(k.code, 0);
    ExpectNoEnd(200);
    client.DeInitClient();
    if (k.old_stays) {
      EXPECT_EQ(target.Read("\\a.txt"), "old");
    }
    ExpectNoTemporaryFiles();
  }
}

TEST_F(Transfer, TeardownMidTaskEndsEveryWorker) {
  target.Write("\\one", "old");
  std::vector<FakeFile> files = {{"\\one", Contents(5 * BLOCK_SIZE, 23)}};
  Start();
  Announce(files);
  sender.Pass(files, {{1, 2}});
  ASSERT_TRUE(NextEnd(200) == std::nullopt);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(client.DeInitClient(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(fake.StartupBalance(), 0);
  // The task cut short leaves the old file as it was, and nothing else.
  EXPECT_EQ(target.Read("\\one"), "old");
  ExpectNoTemporaryFiles();
  // And the object can serve again.
  Start();
  sender.Collect();
  EXPECT_TRUE(sender.WaitFor(PKT_CLIENT, 2000).has_value());
}

TEST_F(Transfer, FailedFinishOnAWorkerDoesNotWaitForItself) {
  fake.SetClockSpeed(40);
  fake.FailSends(PKT_FINISH);
  std::vector<FakeFile> files = {{"\\one", Contents(100, 24)}};
  Start();
  sender.Task(files, -1, target.dos());
  // The liveness thread's PKT_FINISH 1 fails and starts the teardown there.
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
    std::vector<std::string> texts = fake.DebugTexts();
    if (std::find(texts.begin(), texts.end(), "-------------CloseAll") != texts.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> texts = fake.DebugTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "\nBrelk-----Client send finish Failed!\n"),
            texts.end());
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(client.DeInitClient(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// The receive thread is held up right after its range request leaves, while
// the resends it asked for arrive: they are read before its deadline, which
// passed meanwhile, is served, so nothing is asked for twice.
TEST_F(Transfer, ResendsWaitingWhenTheDeadlinePassesAreReadBeforeAskingAgain) {
  std::vector<FakeFile> files = {{"\\r", Contents(40 * BLOCK_SIZE, 21)}};
  Start();
  Announce(files);
  sender.Pass(files, {{1, 5}, {1, 6}, {1, 30}});
  sender.Finish();
  ASSERT_EQ(Answer(), 3u);
  fake.StallAfterSend(PKT_X_RANGES, 300);
  std::vector<uint8_t> offer(MASTER_WITH_OFFER_SIZE);
  EncodeMasterOffer(offer.data(), 1, CAP_RANGE_REPAIR);
  ASSERT_TRUE(sender.SendTo(offer, sender.ReceiverAt()));
  ASSERT_TRUE(sender.WaitFor(PKT_X_RANGES, 3000).has_value());
  for (uint32_t b : {5u, 6u, 30u}) sender.Block(files, 1, b, PKT_RESEND);
  std::optional<Reply> ack = sender.WaitFor(PKT_ACK, 3000);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->U32(3), 2u) << "nothing missing";
  size_t requests = 0;
  for (const Reply &r : sender.log()) requests += r.type() == PKT_X_RANGES ? 1 : 0;
  EXPECT_EQ(requests, 1u);
  ReleaseComplete(files);
}

}  // namespace
}  // namespace brelk::test
