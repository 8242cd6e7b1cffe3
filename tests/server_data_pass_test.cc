// The data pass on a logical clock, without a network: the pass's position
// and the directory announcement as pure objects, then the send thread
// itself driving them over files on disk, and the resend, with sockets and
// clock that exist only in the test.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brelk.h"
#include "protocol/data_packet.h"
#include "protocol/packets.h"
#include "server/data_pass.h"
#include "server/dir_announcement.h"
#include "server/multicast_server.h"
#include "support/fake_platform.h"
#include "support/mapped_tree.h"

namespace {

namespace fs = std::filesystem;
using brelk::test::FakePlatform;

// A file record as the selection makes it, for a file of `size` bytes.
FileRecord Record(const std::string &relative, uint64_t size) {
  FileRecord r{};
  r.RelativeNameLength = static_cast<int32_t>(brelk::FillNameField(r.RelativeName, relative));
  r.Stamp.size = size;
  r.Stamped = 1;
  r.Blocks = size / brelk::BLOCK_SIZE + 1;
  return r;
}

TEST(DataPassTest, GoesThroughFilesAndBlocksInSendOrder) {
  struct Case {
    std::vector<uint64_t> sizes;
    // file.block/last per step; F and L mark a file's first and last block.
    std::string steps;
  } cases[] = {
      {{}, ""},
      {{0}, "1.0/0FL "},
      {{1096, 1097, 3}, "1.0/1F 1.1/1L 2.0/1F 2.1/1L 3.0/0FL "},
      {{2 * 1096 + 5, 0}, "1.0/2F 1.1/2 1.2/2L 2.0/0FL "},
  };
  for (const Case &c : cases) {
    std::vector<FileRecord> records;
    for (size_t i = 0; i < c.sizes.size(); ++i) records.push_back(Record("\\f" + std::to_string(i), c.sizes[i]));
    std::vector<FileRecord *> list;
    for (FileRecord &r : records) list.push_back(&r);
    std::string steps;
    brelk::DataPass pass(list);
    for (int guard = 0; !pass.Ended() && guard < 100; ++guard, pass.Next()) {
      const brelk::DataFileFields &f = pass.Fields();
      steps += std::to_string(f.file) + "." + std::to_string(pass.Block()) + "/" + std::to_string(f.last_block) +
               (pass.FirstOfFile() ? "F" : "") + (pass.LastOfFile() ? "L" : "") + " ";
      const FileRecord &r = *list.at(f.file - 1);
      EXPECT_EQ(&pass.Record(), &r);
      EXPECT_EQ(f.last_length, r.Stamp.size % brelk::BLOCK_SIZE);
      EXPECT_EQ(f.name, r.RelativeName);
      EXPECT_EQ(f.name_length, static_cast<uint32_t>(r.RelativeNameLength));
    }
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(DirAnnouncementTest, FortyToAPacketThreeCopiesTheirGapApart) {
  struct Case {
    int dirs;
    uint64_t send_ms;  // what one send takes on the clock
    uint64_t gap_ms;
    // entries@time of every copy, in order
    std::string copies;
  } cases[] = {
      {0, 0, 10, ""},
      {1, 0, 10, "1@100 1@110 1@120 "},
      {41, 0, 10, "40@100 40@110 40@120 1@120 1@130 1@140 "},
      {40, 3, 10, "40@100 40@113 40@126 "},  // the gap counts from when a copy went
      {41, 0, 2, "40@100 40@102 40@104 1@104 1@106 1@108 "},  // a Brelk-only group
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dirs);
    std::vector<NameRecord> records(static_cast<size_t>(c.dirs));
    std::vector<NameRecord *> dirs;
    for (int i = 0; i < c.dirs; ++i) {
      NameRecord &r = records[static_cast<size_t>(i)];
      r.Length = static_cast<int32_t>(brelk::FillNameField(r.Name, "\\d" + std::to_string(i)));
      dirs.push_back(&r);
    }
    brelk::DirAnnouncement announcement(dirs, c.gap_ms);
    std::vector<uint8_t> packet(brelk::MAX_PACKET_SIZE);
    uint64_t now = 100;
    std::string copies;
    int packets = -1;
    for (int guard = 0; !announcement.Ended() && guard < 100; ++guard) {
      now = std::max(now, announcement.DueMs());
      if (announcement.Copy() == 0) ++packets;
      const size_t n = announcement.Build(packet.data());
      uint32_t announced = 0, present = 0;
      ASSERT_TRUE(brelk::DecodeEmptyDirHeader(brelk::Bytes(packet.data(), n), &announced, &present));
      ASSERT_EQ(n, brelk::EMPTY_DIR_HEADER_SIZE + brelk::DIR_ENTRY_SIZE * present);
      copies += std::to_string(present) + "@" + std::to_string(now) + " ";
      // Entries go in list order, every copy the same.
      const brelk::NameField first = brelk::EmptyDirEntry(brelk::Bytes(packet.data(), n), 0);
      EXPECT_EQ(brelk::NameFieldText(first, first.length), "\\d" + std::to_string(packets * 40));
      now += c.send_ms;
      announcement.Sent(now);
      if (announcement.Copy() == 0) {
        EXPECT_EQ(announcement.DueMs(), 0u) << "a new packet goes at once";
      }
    }
    EXPECT_EQ(copies, c.copies);
  }
}

// Sockets that exist only here, and a clock that moves only when the sender
// sleeps. Every send, yield and pause is noted in order.
class LogicalHost : public FakePlatform {
 public:
  struct Send {
    std::vector<uint8_t> bytes;
    uint64_t at_us;
  };
  bool SocketStartup() override { return true; }
  void SocketCleanup() override {}
  brelk::Socket OpenUdpSocket() override { return next_socket_++; }
  bool SetReuseAddress(brelk::Socket) override { return true; }
  bool SetReceiveBuffer(brelk::Socket, int) override { return true; }
  bool Bind(brelk::Socket, const brelk::SockAddr &) override { return true; }
  bool SetMulticastInterface(brelk::Socket, uint32_t) override { return true; }
  bool JoinGroup(brelk::Socket, uint32_t, uint32_t) override { return true; }
  bool LeaveGroup(brelk::Socket, uint32_t, uint32_t) override { return true; }
  bool SetMulticastTtl(brelk::Socket, int) override { return true; }
  bool SetNonBlocking(brelk::Socket) override { return true; }
  bool WaitReadable(brelk::Socket, uint32_t) override { return false; }
  int ReceiveFrom(brelk::Socket, void *, size_t, brelk::SockAddr *) override { return -1; }
  void CloseSocket(brelk::Socket) override {}
  bool SendTo(brelk::Socket, const void *data, size_t n, const brelk::SockAddr &) override {
    const auto *b = static_cast<const uint8_t *>(data);
    sends.push_back(Send{std::vector<uint8_t>(b, b + n), now_us});
    const char mark[] = {'?', 'C', '?', 'M', '?', '?', 'T', 'R', 'F', 'X', 'E', 'D', '?', 'O', 'H'};
    log += n > 2 && b[2] < sizeof mark ? mark[b[2]] : '?';
    return true;
  }
  uint64_t NowUs() override { return now_us; }
  uint64_t NowMs() override { return now_us / 1000; }
  void SleepUs(uint32_t us) override {
    log += "(" + std::to_string(us) + "us)";
    now_us += us;
  }
  void SleepMs(uint32_t ms) override {
    log += "(" + std::to_string(ms) + "ms)";
    now_us += uint64_t{ms} * 1000;
  }
  void Yield() override { log += 'y'; }
  // A driver that waits on this clock lets the time it waits pass.
  std::chrono::nanoseconds RealDuration(uint32_t ms) override {
    log += "[" + std::to_string(ms) + "ms]";
    now_us += uint64_t{ms} * 1000;
    return std::chrono::nanoseconds(0);
  }

  std::vector<std::vector<uint8_t>> SentOfType(uint8_t type) const {
    std::vector<std::vector<uint8_t>> out;
    for (const Send &s : sends)
      if (s.bytes.size() > 2 && s.bytes[2] == type) out.push_back(s.bytes);
    return out;
  }
  std::vector<uintptr_t> EndCodes() const {
    std::vector<uintptr_t> out;
    for (const brelk::test::PostedMessage &m : Posted())
      if (m.message == WM_TRANS_END) out.push_back(m.wparam);
    return out;
  }

  uint64_t now_us = 5'000'000;
  std::vector<Send> sends;
  std::string log;

 private:
  brelk::Socket next_socket_ = 1000;
};

// The send thread run on the test's thread over a tree mapped as drive T:.
class SendThreadTest : public brelk::test::MappedTreeTest {
 protected:
  SendThreadTest() : MappedTreeTest('T') {}
  // Selects name, sets the task's counts and runs one pass to its end.
  int RunPass(LogicalHost &host, CMultiCastServer &server, const char *name, uint64_t rate,
              const std::function<void()> &before_pass = nullptr) {
    EXPECT_EQ(server.InitSockets(0), 1);
    CStringArray names;
    names.Add(name);
    server.SetSubDirTrans(1);
    EXPECT_EQ(server.SetSelectFiles(&names), 1);
    server.SetTaskCounts(server.FileSelection().FileCount(), server.FileSelection().CountTotalBlocks());
    server.SetSendRate(rate);
    if (before_pass) before_pass();
    host.log.clear();
    host.sends.clear();
    return CMultiCastServer::SendThreadProc(&server);
  }
  // file/block of every data packet, checked against the files' bytes.
  static std::string DataOrder(const LogicalHost &host, const std::vector<std::string> &contents) {
    std::string out;
    for (const std::vector<uint8_t> &d : host.SentOfType(brelk::PKT_DATA)) {
      brelk::DataPacket pkt;
      EXPECT_TRUE(brelk::DecodeData(brelk::Bytes(d.data(), d.size()), brelk::PKT_DATA, &pkt));
      EXPECT_EQ(pkt.data_flag, 1);
      const std::string &c = contents.at(pkt.file - 1);
      EXPECT_EQ(pkt.last_block, c.size() / brelk::BLOCK_SIZE);
      EXPECT_EQ(pkt.last_length, c.size() % brelk::BLOCK_SIZE);
      const std::string want = c.substr(std::min<size_t>(c.size(), size_t{pkt.block} * brelk::BLOCK_SIZE),
                                        brelk::BLOCK_SIZE);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(pkt.data.data()), pkt.data.size()), want);
      out += std::to_string(pkt.file) + "." + std::to_string(pkt.block) + " ";
    }
    return out;
  }
};

TEST_F(SendThreadTest, RateZeroPassYieldsPausesAndAnnouncesTheDirectories) {
  const std::vector<std::string> contents = {Pattern(2 * 1096 + 5, 1), "", Pattern(1096 * 9, 3)};
  File("p/a", contents[0]);  // 3 blocks
  File("p/b", contents[1]);  // 1 block
  File("p/c", contents[2]);  // 10 blocks
  fs::create_directories(fs::path(root_) / "p/empty");
  LogicalHost host;
  CMultiCastServer server(host);
  ASSERT_EQ(RunPass(host, server, "T:\\p", 0), 1);
  EXPECT_EQ(DataOrder(host, contents), "1.0 1.1 1.2 2.0 3.0 3.1 3.2 3.3 3.4 3.5 3.6 3.7 3.8 3.9 ");
  // A yield before every packet and a 1 ms pause before the 5th, 9th and
  // 13th (no time passes while sending here, so each is a whole tick); then
  // the directories three times 10 ms apart. What follows the pass (the
  // pauses, PKT_FINISH, the masters) is the sender core's, on its timer
  // thread, which this test does not start: the send thread's part ends here.
  EXPECT_EQ(host.log,
            "yD" "yD" "yD" "yD" "y(1000us)D" "yD" "yD" "yD" "y(1000us)D" "yD" "yD" "yD" "y(1000us)D" "yD"
            "E(10ms)E(10ms)E");
  EXPECT_TRUE(host.EndCodes().empty());
}

TEST_F(SendThreadTest, SetRateSendsTheSamePacketsSpacedByTheRate) {
  const std::vector<std::string> contents = {Pattern(40 * 1096 + 17, 5), "tail"};
  File("r/a", contents[0]);
  File("r/b", contents[1]);
  std::vector<std::vector<uint8_t>> reference;
  for (uint64_t rate : {uint64_t{0}, uint64_t{1'638'000}}) {
    SCOPED_TRACE(rate);
    LogicalHost host;
    CMultiCastServer server(host);
    ASSERT_EQ(RunPass(host, server, "T:\\r", rate), 1);
    std::string order;
    for (uint32_t b = 0; b <= 40; ++b) order += "1." + std::to_string(b) + " ";
    EXPECT_EQ(DataOrder(host, contents), order + "2.0 ");
    if (reference.empty()) {
      reference = host.SentOfType(brelk::PKT_DATA);
      continue;
    }
    EXPECT_TRUE(host.SentOfType(brelk::PKT_DATA) == reference);
    // One full packet per millisecond: nothing goes more than a batch's time
    // before its time, and the pass takes no longer than the rate says.
    const uint64_t lead_us = CMultiCastServer::kRateBatchPackets * brelk::DATA_PACKET_SIZE * 1'000'000 / rate;
    std::vector<uint64_t> at, bytes;
    for (const LogicalHost::Send &s : host.sends) {
      if (s.bytes[2] != brelk::PKT_DATA) continue;
      at.push_back(s.at_us);
      bytes.push_back(s.bytes.size());
    }
    ASSERT_EQ(at.size(), 42u);
    uint64_t before = 0;  // bytes sent before packet i
    for (size_t i = 1; i < at.size(); ++i) {
      before += bytes[i - 1];
      const uint64_t due_us = before * 1'000'000 / rate;
      EXPECT_GE(at[i] - at[0] + 1 + lead_us, due_us) << "packet " << i;
      EXPECT_LE(at[i] - at[0], due_us + 1) << "packet " << i;
    }
    EXPECT_EQ(host.log.find('y'), std::string::npos);  // no yields at a set rate
  }
}

// Opens files as they are, but a file named "*grows*" reports another
// version from its second look on.
class ChangingHost : public LogicalHost {
 public:
  std::unique_ptr<brelk::File> OpenFile(const std::string &path, brelk::FileMode mode) override {
    auto f = LogicalHost::OpenFile(path, mode);
    if (!f || path.find("grows") == std::string::npos || !armed) return f;
    struct Changing : brelk::test::ForwardingFile {
      using ForwardingFile::ForwardingFile;
      bool Stamp(brelk::FileStamp *s) override {
        if (!ForwardingFile::Stamp(s)) return false;
        if (looks_++ > 0) s->modified_ns += 1;
        return true;
      }
      int looks_ = 0;
    };
    return std::make_unique<Changing>(std::move(f));
  }
  bool armed = false;
};

TEST_F(SendThreadTest, AFileThatIsNotTheVersionSelectedEndsTheTask) {
  struct Case {
    const char *what;
    bool rewrite;  // rewritten after selection
    bool while_read;
    std::string data;  // the data packets that go out
  } cases[] = {
      {"rewritten after selection", true, false, "1.0 "},
      {"written while read", false, true, "1.0 2.0 2.1 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fs::path(root_) / "c");
    const std::vector<std::string> contents = {"x", Pattern(3 * 1096 - 4, 7), "z"};
    File("c/a", contents[0]);
    File("c/grows", contents[1]);  // 3 blocks
    File("c/z", contents[2]);
    ChangingHost host;
    CMultiCastServer server(host);
    auto change = [&] {
      if (c.rewrite) File("c/grows", contents[1] + "more");
      host.armed = c.while_read;
    };
    ASSERT_EQ(RunPass(host, server, "T:\\c", 0, change), 0);
    EXPECT_EQ(DataOrder(host, contents), c.data);
    // The task's last word to the host is the sharing violation.
    ASSERT_FALSE(host.EndCodes().empty());
    EXPECT_EQ(host.EndCodes().back(), static_cast<uintptr_t>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(host.SentOfType(brelk::PKT_STOP).size(), 3u);
    EXPECT_TRUE(host.SentOfType(brelk::PKT_FINISH).empty());
    int told = 0;
    for (const std::string &t : host.DebugTexts()) told += t == "\nBrelk-----File changed since it was selected, task ended!\n";
    EXPECT_EQ(told, 1);
  }
}

}  // namespace

// Opens files as they are and counts the opens of each.
class CountingHost : public LogicalHost {
 public:
  std::unique_ptr<brelk::File> OpenFile(const std::string &path, brelk::FileMode mode) override {
    ++opens[path.substr(path.rfind('\\') + 1)];
    return LogicalHost::OpenFile(path, mode);
  }
  std::map<std::string, int> opens;
};

TEST_F(SendThreadTest, ResendsBuildTheBlockAskedForAndKeepItsFileOpen) {
  const std::vector<std::string> contents = {Pattern(1096 + 3, 1), Pattern(9 * 1096 + 50, 2)};
  File("s/a", contents[0]);
  File("s/b", contents[1]);
  CountingHost host;
  CMultiCastServer server(host);
  ASSERT_EQ(server.InitSockets(0), 1);
  CStringArray names;
  names.Add("T:\\s");
  ASSERT_EQ(server.SetSelectFiles(&names), 1);
  server.SetTaskCounts(2, server.FileSelection().CountTotalBlocks());
  host.opens.clear();
  const brelk::SockAddr to{0x0100007f, 27001};
  struct Ask {
    uint32_t file, block;
    size_t length;  // 0: nothing is sent
  } asks[] = {
      {2, 3, 1638}, {2, 7, 1638}, {2, 9, 592}, {2, 12, 542},  // beyond the end: no data
      {1, 1, 545},  {0, 0, 0},    {3, 0, 0},                  // no such file in the task
  };
  for (const Ask &a : asks) {
    SCOPED_TRACE(::testing::Message() << a.file << "." << a.block);
    host.sends.clear();
    EXPECT_FALSE(server.ResendBlock(a.file, a.block, to));
    const std::vector<std::vector<uint8_t>> sent = host.SentOfType(brelk::PKT_RESEND);
    if (a.length == 0) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), a.length);
    brelk::DataPacket pkt;
    ASSERT_TRUE(brelk::DecodeData(brelk::Bytes(sent[0].data(), sent[0].size()), brelk::PKT_RESEND, &pkt));
    const std::string &c = contents[a.file - 1];
    EXPECT_EQ(pkt.file, a.file);
    EXPECT_EQ(pkt.block, a.block);
    EXPECT_EQ(pkt.data_flag, 0);
    EXPECT_EQ(pkt.last_block, c.size() / brelk::BLOCK_SIZE);
    EXPECT_EQ(pkt.last_length, c.size() % brelk::BLOCK_SIZE);
    EXPECT_EQ(brelk::NameFieldText(pkt.name, pkt.name.length), a.file == 1 ? "\\s\\a" : "\\s\\b");
    const size_t from = std::min<size_t>(c.size(), size_t{a.block} * brelk::BLOCK_SIZE);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(pkt.data.data()), pkt.data.size()),
              c.substr(from, brelk::BLOCK_SIZE));
  }
  // Four resends from b opened it once; the one from a opened a.
  EXPECT_EQ(host.opens, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
}

TEST_F(SendThreadTest, BlocksAskedByRangeGoOutInOrderAsSingleResendsWouldSkippingWhatIsNotInTheTask) {
  const std::vector<std::string> contents = {Pattern(1096 + 3, 1), Pattern(40 * 1096 + 50, 2)};
  File("s/a", contents[0]);
  File("s/b", contents[1]);
  CountingHost host;
  CMultiCastServer server(host);
  ASSERT_EQ(server.InitSockets(0), 1);
  CStringArray names;
  names.Add("T:\\s");
  ASSERT_EQ(server.SetSelectFiles(&names), 1);
  server.SetTaskCounts(2, server.FileSelection().CountTotalBlocks());
  const brelk::SockAddr to{0x0100007f, 27001};
  // More than one batch; blocks past a file's end and files beyond the task
  // are not sent.
  std::vector<brelk::SenderActions::Resend> asked;
  std::vector<std::pair<uint32_t, uint32_t>> expected;
  for (uint32_t b = 0; b <= 42; ++b) {
    asked.push_back({2, b, to, false, true});
    if (b <= 40) expected.emplace_back(2, b);
  }
  for (auto [f, b] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {1, 2}, {0, 0}, {3, 0}, {2, 5}}) {
    asked.push_back({f, b, to, false, true});
    if ((f == 1 && b <= 1) || f == 2) expected.emplace_back(f, b);
  }
  host.opens.clear();
  host.sends.clear();
  EXPECT_FALSE(server.ResendBlocks(asked, to));
  const std::vector<std::vector<uint8_t>> batched = host.SentOfType(brelk::PKT_RESEND);
  // b, then a, then b again: each opened once per change of file.
  EXPECT_EQ(host.opens, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  ASSERT_EQ(batched.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    host.sends.clear();
    EXPECT_FALSE(server.ResendBlock(expected[i].first, expected[i].second, to));
    const std::vector<std::vector<uint8_t>> single = host.SentOfType(brelk::PKT_RESEND);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(batched[i], single[0]) << expected[i].first << "." << expected[i].second;
  }
}
