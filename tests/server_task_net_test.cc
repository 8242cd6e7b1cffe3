// The sending side end to end, through the exports, against scripted fake
// receivers on the private namespace's loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brelk.h"
#include "server/multicast_server.h"
#include "server/range_resends.h"
#include "protocol/compact_packets.h"
#include "protocol/extension.h"
#include "protocol/packets.h"
#include "support/fake_platform.h"
#include "support/mapped_tree.h"
#include "support/fake_receiver.h"

namespace {

namespace fs = std::filesystem;
using brelk::test::FakePlatform;
using brelk::test::FakeReceiver;
using brelk::test::ReceivedDatagram;
using brelk::test::SentDatagram;

constexpr const char *kGroup = "235.9.2.9";

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

class SenderTest : public brelk::test::MappedTreeTest {
 protected:
  SenderTest() : MappedTreeTest('S') {}
  void SetUp() override {
    MappedTreeTest::SetUp();
    window_ = BrelkCreateWindow();
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    server_.DeInitServer();
    BrelkDestroyWindow(window_);
    MappedTreeTest::TearDown();
  }

  int32_t Select(const std::vector<std::string> &names, CMultiCastServer *s = nullptr) {
    CStringArray a;
    for (const std::string &n : names) a.Add(n.c_str());
    return (s != nullptr ? *s : server_).SetSelectFiles(&a);
  }

  // Reads messages until one satisfies done (which is included), or the
  // time-out passes.
  std::vector<BRELK_MSG> ReadUntil(const std::function<bool(const BRELK_MSG &)> &done,
                                   int timeout_ms = 20000) {
    std::vector<BRELK_MSG> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      BRELK_MSG m;
      if (BrelkGetMessage(window_, &m, 50) != 1) continue;
      out.push_back(m);
      if (done(m)) return out;
    }
    ADD_FAILURE() << "no final message within " << timeout_ms << " ms";
    return out;
  }
  std::vector<BRELK_MSG> ReadUntilEnd(uintptr_t code) {
    return ReadUntil([code](const BRELK_MSG &m) { return m.message == WM_TRANS_END && m.wParam == code; });
  }
  static std::vector<uintptr_t> EndCodes(const std::vector<BRELK_MSG> &msgs) {
    std::vector<uintptr_t> out;
    for (const BRELK_MSG &m : msgs) {
      if (m.message == WM_TRANS_END) out.push_back(m.wParam);
    }
    return out;
  }
  std::vector<SentDatagram> SentOfType(uint8_t type) {
    std::vector<SentDatagram> out;
    for (const SentDatagram &d : fake_.Sent()) {
      if (d.bytes.size() > 2 && d.bytes[2] == type) out.push_back(d);
    }
    return out;
  }
  // GetErrInfo lists exactly this one receiver, with this code.
  void ExpectOnlyListed(uint32_t address, int32_t code) {
    ERR_INFO info;
    ASSERT_EQ(server_.GetErrInfo(&info), 1);
    EXPECT_EQ(info.Entries[0].dwClientAddr, address);
    EXPECT_EQ(info.Entries[0].nCode, code);
  }
  // The table index of a receiver after InitServer.
  int IndexOf(const FakeReceiver &r) {
    brelk::SockAddr a{r.address(), 0};
    return server_.FindClient(a);
  }

  FakePlatform fake_;
  CMultiCastServer server_{fake_};
  HWND window_ = nullptr;
};

// Sends datagrams that start with the magic to group:port until stopped, as
// a sender in the middle of a task does.
class BusySender {
 public:
  explicit BusySender(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    thread_ = std::thread([this, port] {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = inet_addr(kGroup);
      to.sin_port = htons(port);
      uint8_t pkt[brelk::STOP_SIZE];
      brelk::EncodeHeader(pkt, brelk::PKT_DATA);
      while (!stop_) {
        sendto(fd_, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~BusySender() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(SenderTest, InitServerCollectsOnDefaultsAndDeInitCleansUpOnce) {
  FakeReceiver r("127.0.0.2", kGroup, 27001);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(server_.InitServer(window_, 0, 0, 0), 1);
  // The receiver answered each PKT_COLLECT to port 27001 + 2.
  EXPECT_EQ(server_.GetClientCount(), 1);
  std::vector<SentDatagram> collects = SentOfType(brelk::PKT_COLLECT);
  ASSERT_EQ(collects.size(), 3u);
  EXPECT_EQ(collects[0].to, (brelk::SockAddr{inet_addr(kGroup), 27001}));
  EXPECT_EQ(collects[0].bytes, Bytes({0x91, 0x02, 1}));
  EXPECT_EQ(r.ReceivedOfType(brelk::PKT_COLLECT).size(), 3u);
  EXPECT_EQ(fake_.StartupBalance(), 1);
  EXPECT_EQ(server_.DeInitServer(), 1);
  EXPECT_EQ(fake_.StartupBalance(), 0);
  EXPECT_EQ(server_.DeInitServer(), 1);
  EXPECT_EQ(fake_.StartupBalance(), 0);
  // And it starts again after the teardown.
  ASSERT_EQ(server_.InitServer(window_, 0, 0, 0), 1);
  EXPECT_EQ(server_.GetClientCount(), 1);
}

TEST_F(SenderTest, CollectionEndsOnceTheExpectedReceiversAnswered) {
  EXPECT_EQ(server_.SetExpectedClients(-1), 0);
  EXPECT_EQ(server_.SetExpectedClients(MAX_CLIENTS + 1), 0);
  FakeReceiver a("127.0.0.2", kGroup, 27025), b("127.0.0.3", kGroup, 27025);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(server_.SetExpectedClients(2), 1);
  ASSERT_EQ(server_.InitServer(window_, 0, 27025, 0), 1);
  // Both answered the first PKT_COLLECT; the other copies, 100 ms apart,
  // were never needed.
  EXPECT_EQ(server_.GetClientCount(), 2);
  EXPECT_EQ(SentOfType(brelk::PKT_COLLECT).size(), 1u);
  EXPECT_EQ(server_.DeInitServer(), 1);
  // Expecting more than answer: the whole collection, its 800 ms, with two
  // more copies early on for an answer that was lost.
  ASSERT_EQ(server_.SetExpectedClients(3), 1);
  ASSERT_EQ(server_.InitServer(window_, 0, 27025, 0), 1);
  EXPECT_EQ(server_.GetClientCount(), 2);
  EXPECT_EQ(SentOfType(brelk::PKT_COLLECT).size(), 1u + 5u);
}

TEST_F(SenderTest, GivenALocalAddressItStillCollectsReplies) {
  FakeReceiver r("127.0.0.2", kGroup, 27023);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(server_.InitServer(window_, 0, 27023, inet_addr("127.0.0.1")), 1);
  EXPECT_EQ(server_.GetClientCount(), 1);
  EXPECT_EQ(r.ReceivedOfType(brelk::PKT_COLLECT).size(), 3u);
  EXPECT_EQ(server_.DeInitServer(), 1);
}

TEST_F(SenderTest, AnotherSenderOnTheSameGroupAndPortIsDetected) {
  {
    BusySender other(27021);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server_.InitServer(window_, 0, 27021, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    std::vector<BRELK_MSG> msgs = ReadUntilEnd(ERR_SERVER_EXISTS);
    EXPECT_EQ(EndCodes(msgs), std::vector<uintptr_t>{ERR_SERVER_EXISTS});
    EXPECT_EQ(fake_.StartupBalance(), 0);
  }
  BusySender elsewhere(27031);
  EXPECT_EQ(server_.InitServer(window_, 0, 27021, 0), 1);
}

TEST_F(SenderTest, SmallTreeGoesOutByteForByte) {
  const std::string f1096 = Pattern(1096, 1), f1097 = Pattern(1097, 2);
  File("t/sel/empty.bin", "");
  File("t/sel/f1096", f1096);
  File("t/sel/f1097", f1097);
  File("t/sel/sub/n.txt", "abc");
  fs::create_directories(fs::path(root_) / "t/sel/sub/deep");
  fs::create_directories(fs::path(root_) / "t/sel/zempty");
  server_.SetSubDirTrans(1);
  ASSERT_EQ(Select({"S:\\t\\sel"}), 1);
  ASSERT_EQ(server_.SetTargetPath(-1, "C:\\dest"), 1);
  ASSERT_EQ(server_.SetTargetPath(-1, std::string(600, 'x').c_str()), 0);  // refused, old one kept
  ASSERT_EQ(server_.InitServer(window_, 0, 27041, 0), 1);
  ASSERT_EQ(server_.StartSend(), 1);
  std::vector<BRELK_MSG> msgs = ReadUntilEnd(0);
  server_.DeInitServer();  // sends are recorded when they return: let every thread end

  // Host messages: begin (no clients, 6 blocks), one per block, end 0.
  ASSERT_GE(msgs.size(), 8u);
  EXPECT_EQ(msgs[0].message, static_cast<uint32_t>(WM_TRANS_BEGIN));
  EXPECT_EQ(msgs[0].wParam, 0u);
  EXPECT_EQ(msgs[0].lParam, 6);
  // The names stay readable even after the host has moved on to another
  // selection.
  ASSERT_EQ(Select({"S:\\t\\sel\\f1096"}), 1);
  std::vector<std::string> names;
  for (const BRELK_MSG &m : msgs) {
    if (m.message == WM_TRANS_FILE) names.push_back(reinterpret_cast<const char *>(m.lParam));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"\\sel\\empty.bin", "\\sel\\f1096", "\\sel\\f1096",
                                             "\\sel\\f1097", "\\sel\\f1097", "\\sel\\sub\\n.txt"}));
  EXPECT_EQ(EndCodes(msgs), std::vector<uintptr_t>{0});

  std::vector<SentDatagram> os = SentOfType(brelk::PKT_SERVER_OS);
  ASSERT_EQ(os.size(), 3u);
  EXPECT_EQ(os[0].bytes, Bytes({0x91, 0x02, 13, 1}));

  std::vector<SentDatagram> task = SentOfType(brelk::PKT_TASK);
  ASSERT_EQ(task.size(), 3u);
  std::vector<uint8_t> want_task(brelk::TASK_SIZE);
  uint8_t field[brelk::NAME_FIELD_SIZE];
  uint32_t len = brelk::FillNameField(field, "C:\\dest");
  brelk::EncodeTask(want_task.data(), 6, 4, -1, field, len);
  EXPECT_EQ(task[0].bytes, want_task);
  EXPECT_EQ(brelk::ReadU32(&task[0].bytes[535]), 8u);

  // Three copies before the data pass, three after it.
  std::vector<SentDatagram> dirs = SentOfType(brelk::PKT_EMPTY_DIR);
  ASSERT_EQ(dirs.size(), 6u);
  for (const SentDatagram &d : dirs) EXPECT_EQ(d.bytes, dirs[0].bytes);
  std::vector<uint8_t> want_dirs(7 + 2 * 524);
  uint8_t d0[brelk::NAME_FIELD_SIZE], d1[brelk::NAME_FIELD_SIZE];
  const uint8_t *dn[] = {d0, d1};
  uint32_t dl[] = {brelk::FillNameField(d0, "\\sel\\sub\\deep"), brelk::FillNameField(d1, "\\sel\\zempty")};
  brelk::EncodeEmptyDir(want_dirs.data(), 2, dn, dl);
  EXPECT_EQ(dirs[0].bytes, want_dirs);

  struct Block {
    uint32_t file, block, last;
    uint16_t last_len;
    const char *name;
    std::string data;
  } blocks[] = {
      {1, 0, 0, 0, "\\sel\\empty.bin", ""},
      {2, 0, 1, 0, "\\sel\\f1096", f1096},
      {2, 1, 1, 0, "\\sel\\f1096", ""},
      {3, 0, 1, 1, "\\sel\\f1097", f1097.substr(0, 1096)},
      {3, 1, 1, 1, "\\sel\\f1097", f1097.substr(1096)},
      {4, 0, 0, 3, "\\sel\\sub\\n.txt", "abc"},
  };
  std::vector<SentDatagram> data = SentOfType(brelk::PKT_DATA);
  ASSERT_EQ(data.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    const Block &b = blocks[i];
    std::vector<uint8_t> want(brelk::DATA_PACKET_SIZE);
    uint8_t name[brelk::NAME_FIELD_SIZE];
    uint32_t nl = brelk::FillNameField(name, b.name);
    size_t n = brelk::EncodeData(want.data(), brelk::PKT_DATA, b.file, b.block, b.last, 1, b.last_len, name, nl,
                                 brelk::Bytes(reinterpret_cast<const uint8_t *>(b.data.data()), b.data.size()));
    want.resize(n);
    EXPECT_EQ(data[i].bytes, want) << "data packet " << i;
    EXPECT_EQ(data[i].to, (brelk::SockAddr{inet_addr(kGroup), 27041}));
  }
  EXPECT_EQ(data[0].bytes.size(), 542u);
  EXPECT_EQ(data[4].bytes.size(), 543u);

  std::vector<SentDatagram> fin = SentOfType(brelk::PKT_FINISH);
  ASSERT_EQ(fin.size(), 3u);
  EXPECT_EQ(fin[0].bytes, Bytes({0x91, 0x02, 8, 0}));
  EXPECT_FALSE(SentOfType(brelk::PKT_REPORT).empty());
}

// At a set rate the pass leaves in batches of datagrams; the packets, their
// contents and their order stay those of the original pacing, whether the
// pass runs flat out (full batches) or slowly (a batch sent before each wait).
TEST_F(SenderTest, EveryRateSendsTheSamePacketsInTheSameOrder) {
  const uint32_t kBlocks = 150;  // more than two read runs and many batches
  const std::string big = Pattern(size_t{kBlocks} * brelk::BLOCK_SIZE + 7, 3);
  File("r/sel/a", big);
  File("r/sel/b", "tail");
  server_.SetSubDirTrans(1);
  ASSERT_EQ(Select({"S:\\r\\sel"}), 1);
  std::vector<std::vector<uint8_t>> reference;
  for (uint64_t rate : {uint64_t{0}, uint64_t{1'000'000'000}, uint64_t{4'000'000}}) {
    SCOPED_TRACE(rate);
    fake_.ClearSent();
    ASSERT_EQ(server_.InitServer(window_, 0, 27051, 0), 1);
    server_.SetSendRate(rate);
    ASSERT_EQ(server_.StartSend(), 1);
    std::vector<BRELK_MSG> msgs = ReadUntilEnd(0);
    server_.DeInitServer();  // sends are recorded when they return: let every thread end
    server_.SetSendRate(0);
    EXPECT_EQ(EndCodes(msgs), std::vector<uintptr_t>{0});
    std::vector<std::vector<uint8_t>> data;
    for (const SentDatagram &d : SentOfType(brelk::PKT_DATA)) data.push_back(d.bytes);
    if (reference.empty()) {
      // The original pass carries the files block by block.
      ASSERT_EQ(data.size(), kBlocks + 2u);
      for (uint32_t i = 0; i < data.size(); ++i) {
        brelk::DataPacket pkt;
        ASSERT_TRUE(brelk::DecodeData(brelk::Bytes(data[i].data(), data[i].size()), brelk::PKT_DATA, &pkt));
        const bool in_a = i <= kBlocks;
        EXPECT_EQ(pkt.file, in_a ? 1u : 2u);
        EXPECT_EQ(pkt.block, in_a ? i : 0u);
        const std::string want = in_a ? big.substr(size_t{i} * brelk::BLOCK_SIZE, brelk::BLOCK_SIZE) : "tail";
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(pkt.data.data()), pkt.data.size()), want)
            << "packet " << i;
      }
      reference = data;
    } else {
      EXPECT_TRUE(data == reference);
    }
  }
}

// Receivers that all advertise the compact packets get them: blocks without
// names that fit one frame, the names before the pass (twice) and in
// rotation, and an answer to a receiver that asks for names, here after
// every copy before the pass was lost. One receiver of the original wire
// among them, or the classic switch, gives the original packets alone.
TEST_F(SenderTest, TheWireFollowsWhatEveryReceiverAdvertised) {
  const uint32_t kBlocks = 70;  // more than the rotation's 64
  const std::string big = Pattern(size_t{kBlocks} * brelk::BLOCK_SIZE + 9, 4);
  File("w/sel/a", big);
  File("w/sel/b", "bee");
  server_.SetSubDirTrans(1);
  ASSERT_EQ(Select({"S:\\w\\sel"}), 1);
  struct Case {
    const char *what;
    bool second_compact;
    bool classic_switch;
    bool compact;
  } cases[] = {
      {"brelk receivers only", true, false, true},
      {"a receiver of the original wire among them", false, false, false},
      {"the classic switch", true, true, false},
  };
  uint16_t port = 27071;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake_.ClearSent();
    fake_.ClearSendRules();
    // Every copy of the names before the pass is lost.
    fake_.DropSends(brelk::PKT_X_NAMES, -1, CMultiCastServer::kNamesRounds);
    FakeReceiver r1("127.0.0.2", kGroup, port), r2("127.0.0.3", kGroup, port);
    ASSERT_TRUE(r1.ok() && r2.ok());
    std::atomic<uint32_t> tag{0};
    auto script = [&tag](bool compact, bool ask) {
      return [&tag, compact, ask](FakeReceiver &r, const ReceivedDatagram &d) {
        uint8_t p[brelk::CLIENT_WITH_CAPABILITIES_SIZE + 8];
        switch (d.type()) {
          case brelk::PKT_COLLECT:
            r.Reply(compact ? std::vector<uint8_t>(p, p + brelk::EncodeClientCapabilities(p, 0, brelk::CAP_COMPACT_DATA))
                            : std::vector<uint8_t>(p, p + brelk::EncodeClient(p, 0)));
            break;
          case brelk::PKT_TASK:
            tag = brelk::TaskTag(brelk::Bytes(d.bytes));
            break;
          case brelk::PKT_MASTER:
            if (d.bytes.size() >= brelk::MASTER_SIZE && d.bytes[3] == 1) {
              if (ask) r.Reply(std::vector<uint8_t>(p, p + brelk::EncodeNameRequest(p, tag, 1, 2)));
              r.SendAck(3, 0);
            } else {
              r.SendFinish(0);
            }
            break;
          default:
            break;
        }
      };
    };
    r1.SetAnswerCollect(false);
    r2.SetAnswerCollect(false);
    r1.SetHandler(script(true, true));
    r2.SetHandler(script(c.second_compact, false));
    ASSERT_EQ(server_.InitServer(window_, 0, port++, 0), 1);
    server_.SetClassicWire(c.classic_switch);
    ASSERT_EQ(server_.StartSend(), 1);
    EXPECT_EQ(EndCodes(ReadUntilEnd(0)), std::vector<uintptr_t>{0});
    server_.DeInitServer();
    server_.SetClassicWire(false);
    EXPECT_EQ(server_.CompactWire(), c.compact);

    std::vector<SentDatagram> x_data = SentOfType(brelk::PKT_X_DATA), names = SentOfType(brelk::PKT_X_NAMES);
    if (!c.compact) {
      for (const SentDatagram &d : fake_.Sent()) EXPECT_LT(d.bytes[2], brelk::PKT_X_DATA);
      EXPECT_EQ(SentOfType(brelk::PKT_DATA).size(), kBlocks + 2u);
      continue;
    }
    EXPECT_TRUE(SentOfType(brelk::PKT_DATA).empty());
    ASSERT_EQ(x_data.size(), kBlocks + 2u);
    std::string a, b;
    for (const SentDatagram &d : x_data) {
      brelk::CompactBlock blk;
      ASSERT_TRUE(brelk::DecodeCompactBlock(brelk::Bytes(d.bytes), brelk::PKT_X_DATA, &blk));
      EXPECT_LE(d.bytes.size(), brelk::COMPACT_MAX_DATAGRAM);
      EXPECT_EQ(blk.tag, tag.load());
      (blk.file == 1 ? a : b).append(reinterpret_cast<const char *>(blk.data.data()), blk.data.size());
    }
    EXPECT_EQ(a, big);
    EXPECT_EQ(b, "bee");
    // Two lost copies before the pass, one in rotation after 64 blocks, one
    // answer: the last two arrive, each with both names.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_FALSE(names[0].sent || names[1].sent);
    for (const SentDatagram &d : names) {
      brelk::NamesPacketReader r{brelk::Bytes(d.bytes)};
      ASSERT_TRUE(r.Valid());
      EXPECT_EQ(r.tag(), tag.load());
      std::vector<std::string> got;
      brelk::NameEntry e;
      while (r.Next(&e)) got.push_back(reinterpret_cast<const char *>(e.bytes));
      EXPECT_EQ(got, (std::vector<std::string>{"\\sel\\a", "\\sel\\b"}));
    }
    EXPECT_TRUE(names[2].sent && names[3].sent);
  }
}

TEST_F(SenderTest, EmptyDirectoriesGoFortyToAPacket) {
  for (int i = 0; i < 41; ++i) fs::create_directories(fs::path(root_) / "e/sel" / ("d" + std::to_string(100 + i)));
  server_.SetSubDirTrans(1);
  ASSERT_EQ(Select({"S:\\e\\sel"}), 1);
  FakeReceiver r("127.0.0.2", kGroup, 27161);
  ASSERT_TRUE(r.ok());
  r.SetAnswerCollect(false);
  ASSERT_EQ(server_.InitServer(window_, 0, 27161, 0), 1);
  ASSERT_EQ(server_.StartSend(), 1);
  ReadUntilEnd(0);
  server_.DeInitServer();
  std::vector<ReceivedDatagram> got = r.ReceivedOfType(brelk::PKT_EMPTY_DIR);
  // Forty and one, three copies each before the pass and after it.
  ASSERT_EQ(got.size(), 12u);
  ASSERT_EQ(got[0].bytes.size(), brelk::MAX_PACKET_SIZE);
  EXPECT_EQ(brelk::ReadU32(&got[0].bytes[3]), 40u);
  brelk::NameField last{&got[0].bytes[7 + 39 * 524], brelk::ReadU32(&got[0].bytes[527 + 39 * 524])};
  EXPECT_EQ(brelk::NameFieldText(last, brelk::NAME_FIELD_SIZE), "\\sel\\d139");
  EXPECT_EQ(last.length, 10u);
  ASSERT_EQ(got[3].bytes.size(), 7u + 524u);
  EXPECT_EQ(brelk::ReadU32(&got[3].bytes[3]), 1u);
  brelk::NameField rest{&got[3].bytes[7], brelk::ReadU32(&got[3].bytes[527])};
  EXPECT_EQ(brelk::NameFieldText(rest, brelk::NAME_FIELD_SIZE), "\\sel\\d140");
}

// Records, for the send thread, every pause and every data send in order.
class PacingPlatform : public FakePlatform {
 public:
  void SleepUs(uint32_t us) override {
    Note("P");
    FakePlatform::SleepUs(us);
  }
  void Yield() override {
    Note("Y");
    FakePlatform::Yield();
  }
  bool SendTo(brelk::Socket s, const void *data, size_t n, const brelk::SockAddr &to) override {
    if (n > 2 && static_cast<const uint8_t *>(data)[2] == brelk::PKT_DATA) {
      std::lock_guard<std::mutex> lock(mu_);
      sender_ = std::this_thread::get_id();
      log_ += "D";
    }
    return FakePlatform::SendTo(s, data, n, to);
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

 private:
  void Note(const char *what) {
    std::lock_guard<std::mutex> lock(mu_);
    if (sender_ == std::this_thread::get_id()) log_ += what;
  }
  std::mutex mu_;
  std::thread::id sender_;
  std::string log_;
};

TEST_F(SenderTest, DataPassPausesOneMillisecondBeforeEveryFifthPacket) {
  PacingPlatform pacing;
  CMultiCastServer paced(pacing);
  File("p/a", Pattern(1096 * 2 + 5, 1));  // 3 blocks
  File("p/b", "");                       // 1 block
  File("p/c", Pattern(1096 * 9, 3));     // 10 blocks
  ASSERT_EQ(Select({"S:\\p"}, &paced), 1);
  ASSERT_EQ(paced.InitServer(window_, 0, 27051, 0), 1);
  ASSERT_EQ(paced.StartSend(), 1);
  ReadUntilEnd(0);
  // The first yield precedes the first send and is not logged yet; every
  // later packet has its yield, and the 5th, 9th and 13th also the pause.
  EXPECT_EQ(pacing.Log(), "D" "YD" "YD" "YD" "YPD" "YD" "YD" "YD" "YPD" "YD" "YD" "YD" "YPD" "YD");
  paced.DeInitServer();
}

// Receivers that play the master game: an answer on the first PKT_FINISH,
// acknowledgement of "nothing missing" when appointed, PKT_FINISH 0 when
// released. Appointments are noted in *log in the order they arrive.
struct AppointmentLog {
  std::mutex mu;
  std::vector<uint32_t> order;
};

void PlayMaster(FakeReceiver &r, uint32_t lost, uint32_t file_count, bool fail_on_task = false,
                AppointmentLog *log = nullptr) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  r.SetHandler([=](FakeReceiver &self, const ReceivedDatagram &d) {
    brelk::Bytes b(d.bytes.data(), d.bytes.size());
    uint32_t v;
    if (d.type() == brelk::PKT_TASK && fail_on_task && !answered->exchange(true)) self.SendFinish(1);
    if (d.type() == brelk::PKT_FINISH && !fail_on_task && !answered->exchange(true)) self.SendAnswer(lost);
    if (brelk::DecodeMaster(b, &v)) {
      if (v == 1 && log != nullptr) {
        std::lock_guard<std::mutex> lock(log->mu);
        log->order.push_back(self.address());
      }
      if (v == 1) self.SendAck(file_count + 1, 0);
      if (v == 0) self.SendFinish(0);
    }
  });
}

TEST_F(SenderTest, MastersGoInTableOrderSkippingSettledAndFailedReceivers) {
  fake_.SetClockSpeed(5);
  AppointmentLog log;  // outlives the receivers that write to it
  File("m/x", Pattern(1096 * 19, 1));  // 20 blocks
  ASSERT_EQ(Select({"S:\\m\\x"}), 1);
  std::vector<std::unique_ptr<FakeReceiver>> rs;
  for (int k = 2; k <= 6; ++k) {
    rs.push_back(std::make_unique<FakeReceiver>("127.0.0." + std::to_string(k), kGroup, 27061));
    ASSERT_TRUE(rs.back()->ok());
  }
  ASSERT_EQ(server_.InitServer(window_, 0, 27061, 0), 1);
  ASSERT_EQ(server_.GetClientCount(), 5);
  // Roles by table position: 0 and 2 need a turn, 1 lacks nothing, 3 fails
  // on its disk, 4 lost too much (7 of 20 blocks).
  FakeReceiver *by_index[5];
  for (auto &r : rs) by_index[IndexOf(*r)] = r.get();
  PlayMaster(*by_index[0], 6, 1, false, &log);  // 6 of 20 is still below the limit
  PlayMaster(*by_index[1], 0, 1, false, &log);
  PlayMaster(*by_index[2], 1, 1, false, &log);
  PlayMaster(*by_index[3], 0, 1, true, &log);
  PlayMaster(*by_index[4], 7, 1, false, &log);
  ASSERT_EQ(server_.StartSend(), 1);
  std::vector<BRELK_MSG> msgs = ReadUntilEnd(0);
  server_.DeInitServer();  // sends are recorded when they return: let every thread end
  EXPECT_EQ(EndCodes(msgs), std::vector<uintptr_t>{0});

  std::vector<uint32_t> order;
  {
    std::lock_guard<std::mutex> lock(log.mu);
    order = log.order;
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{by_index[0]->address(), by_index[2]->address()}));
  EXPECT_EQ(SentOfType(brelk::PKT_MASTER).size(), 4u);  // two appointments, two releases
  EXPECT_TRUE(by_index[1]->ReceivedOfType(brelk::PKT_MASTER).empty());

  ERR_INFO info;
  ASSERT_EQ(server_.GetErrInfo(&info), 2);
  EXPECT_EQ(info.Entries[0].dwClientAddr, by_index[3]->address());
  EXPECT_EQ(info.Entries[0].nCode, ERROR_DISK_FULL);
  EXPECT_EQ(info.Entries[1].dwClientAddr, by_index[4]->address());
  EXPECT_EQ(info.Entries[1].nCode, ERR_TOO_MANY_LOST);
}

// Answers reach the timer thread at once: the first master need not wait
// out the pause after PKT_FINISH once every receiver has answered.
TEST_F(SenderTest, TheFirstMasterFollowsTheLastAnswer) {
  File("f/x", Pattern(1096 * 3, 1));
  ASSERT_EQ(Select({"S:\\f\\x"}), 1);
  FakeReceiver a("127.0.0.2", kGroup, 27065), b("127.0.0.3", kGroup, 27065);
  ASSERT_TRUE(a.ok() && b.ok());
  PlayMaster(a, 1, 1);
  PlayMaster(b, 0, 1);
  ASSERT_EQ(server_.InitServer(window_, 0, 27065, 0), 1);
  ASSERT_EQ(server_.GetClientCount(), 2);
  ASSERT_EQ(server_.StartSend(), 1);
  EXPECT_EQ(EndCodes(ReadUntilEnd(0)), std::vector<uintptr_t>{0});
  server_.DeInitServer();  // sends are recorded when they return: let every thread end
  std::vector<SentDatagram> finishes = SentOfType(brelk::PKT_FINISH);
  std::vector<SentDatagram> masters = SentOfType(brelk::PKT_MASTER);
  ASSERT_EQ(finishes.size(), 3u);
  ASSERT_EQ(masters.size(), 2u);  // the appointment of the one that lacks blocks, its release
  EXPECT_EQ(masters[0].to.addr, a.address());
  // 10 ms after the last copy; the pause it replaces is 500 ms. The sender
  // times the appointment from the tick that queued the copy, and a send is
  // stamped when the call is made, which on a loaded machine (the sanitizer
  // runs) may come a millisecond or two after that tick.
  constexpr uint64_t kStampSkewMs = 2;
  EXPECT_GE(masters[0].at_ms + kStampSkewMs, finishes[2].at_ms + 10);
  EXPECT_LT(masters[0].at_ms, finishes[2].at_ms + 300);
}

TEST_F(SenderTest, StalledMasterGetsAResendThenIsGivenUp) {
  fake_.SetClockSpeed(5);
  File("s/x", Pattern(5000, 1));
  ASSERT_EQ(Select({"S:\\s\\x"}), 1);
  FakeReceiver r("127.0.0.2", kGroup, 27071);
  ASSERT_TRUE(r.ok());
  auto acked = std::make_shared<std::atomic<bool>>(false);
  r.SetHandler([acked](FakeReceiver &self, const ReceivedDatagram &d) {
    if (d.type() == brelk::PKT_FINISH && d.bytes.size() == 4 && !acked->load()) self.SendAnswer(1);
    uint32_t v;
    if (brelk::DecodeMaster(brelk::Bytes(d.bytes.data(), d.bytes.size()), &v) && v == 1 &&
        !acked->exchange(true)) {
      self.SendAck(1, 4);  // then never again
    }
  });
  ASSERT_EQ(server_.InitServer(window_, 0, 27071, 0), 1);
  ASSERT_EQ(server_.StartSend(), 1);
  std::vector<BRELK_MSG> msgs = ReadUntilEnd(ERROR_TIMEOUT);
  server_.DeInitServer();  // sends are recorded when they return: let every thread end
  EXPECT_EQ(EndCodes(msgs), (std::vector<uintptr_t>{0, ERROR_TIMEOUT}));

  // One resend when the acknowledgement arrives, then one at each check of
  // the watch from the second stalled one to the eighth.
  std::vector<SentDatagram> resends = SentOfType(brelk::PKT_RESEND);
  ASSERT_EQ(resends.size(), 8u);
  EXPECT_EQ(brelk::ReadU32(&resends[0].bytes[7]), 4u);
  EXPECT_EQ(resends[0].bytes.size(), 542u + (5000 - 4 * 1096));
  for (const SentDatagram &d : resends) EXPECT_EQ(d.bytes, resends[0].bytes);
  EXPECT_EQ(resends[0].to, (brelk::SockAddr{inet_addr(kGroup), 27071}));
  // (When they go out is the core's part: sender_core_test.)
  EXPECT_EQ(SentOfType(brelk::PKT_STOP).size(), 3u);
  ExpectOnlyListed(r.address(), ERROR_TIMEOUT);
}

// The timing of the appointments and heartbeats is the core's part
// (sender_core_test); here they go out on the real sockets.
TEST_F(SenderTest, NoAcknowledgementEndsWithTimeoutAndHeartbeatsGoToTheReportGroup) {
  fake_.SetClockSpeed(5);
  File("n/x", "abc");
  ASSERT_EQ(Select({"S:\\n\\x"}), 1);
  FakeReceiver r("127.0.0.2", kGroup, 27081);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(server_.InitServer(window_, 0, 27081, 0), 1);
  ASSERT_EQ(server_.StartSend(), 1);
  std::vector<BRELK_MSG> msgs = ReadUntilEnd(ERROR_TIMEOUT);
  server_.DeInitServer();  // sends are recorded when they return: let every thread end
  EXPECT_EQ(EndCodes(msgs), (std::vector<uintptr_t>{0, ERROR_TIMEOUT}));
  // The send thread's appointment and the watch's four.
  EXPECT_EQ(r.ReceivedOfType(brelk::PKT_MASTER).size(), 5u);
  EXPECT_EQ(SentOfType(brelk::PKT_STOP).size(), 3u);
  std::vector<SentDatagram> beats = SentOfType(brelk::PKT_REPORT);
  ASSERT_GE(beats.size(), 2u);  // the task lasts about 6 s
  for (const SentDatagram &b : beats) {
    EXPECT_EQ(b.to, (brelk::SockAddr{inet_addr("234.9.2.10"), 28000}));
    EXPECT_EQ(b.bytes, Bytes({0x91, 0x02, 14, 0, 0, 0, 0}));
  }
}

TEST_F(SenderTest, EachFailingSetUpStepWritesItsTextAndCleansUp) {
  using brelk::test::Op;
  struct Case {
    Op op;
    int nth;
    const char *text;
    bool cause;  // a socket call failed: a line says why
  } cases[] = {
      {Op::kSocketStartup, 1, "\nBrelk------Initialize Winsock2.2 Failed!\n", true},
      {Op::kOpenUdpSocket, 2, "\nBrelk------Create Receive Socket Failed!\n", true},
      {Op::kBind, 1, "\nBrelk------Bind Receive socket host Address Failed!\n", true},
      {Op::kBind, 3, "\nBrelk-----Bind Find Socket with Host IP Failed!\n", true},
      {Op::kJoinGroup, 1, "\nBrelk-----Add send IP to Membership failed\n", true},
      {Op::kJoinGroup, 3, "\nBrelk-----Add send report IP to Membership failed\n", true},
      {Op::kSetMulticastTtl, 2, "\nBrelk-----Set Find Socket TTL Failed!\n", true},
      {Op::kStartThread, 1, "\nBrelk------Create the Receive Thread Failed!\n", false},
      {Op::kSendTo, 1, "\nBrelk-----Can not Collect Client!\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    size_t texts_before = fake_.DebugTexts().size();
    fake_.FailFrom(c.op, c.nth);
    EXPECT_EQ(server_.InitServer(window_, 0, 27151, 0), 0);
    fake_.FailFrom(c.op, 0);
    std::vector<std::string> texts = fake_.DebugTexts();
    ASSERT_EQ(texts.size(), texts_before + (c.cause ? 2 : 1));
    EXPECT_EQ(texts[texts_before], c.text);
    if (c.cause) {
      EXPECT_EQ(texts.back().rfind("\nBrelk-----Cause: ", 0), 0u) << texts.back();
      EXPECT_NE(texts.back().find("(failed by the test)"), std::string::npos) << texts.back();
    }
    EXPECT_EQ(fake_.StartupBalance(), 0);
  }
  EXPECT_EQ(server_.InitServer(window_, 0, 27151, 0), 1);
}

TEST_F(SenderTest, RetryCycleResendsByUnicastToTheMasterAlone) {
  fake_.SetClockSpeed(5);
  File("r/x", Pattern(1096 * 19 + 904, 1));  // 20 blocks, one file
  ASSERT_EQ(Select({"S:\\r\\x"}), 1);
  FakeReceiver a_recv("127.0.0.2", kGroup, 27091), b_recv("127.0.0.3", kGroup, 27091);
  ASSERT_TRUE(a_recv.ok() && b_recv.ok());
  ASSERT_EQ(server_.InitServer(window_, 0, 27091, 0), 1);
  ASSERT_EQ(server_.GetClientCount(), 2);
  FakeReceiver &a = IndexOf(a_recv) == 0 ? a_recv : b_recv;
  FakeReceiver &b = IndexOf(a_recv) == 0 ? b_recv : a_recv;
  // a completes its turn; b acknowledges out of turn during the pass, so it
  // is marked incomplete and gets its turn in the retry cycle.
  PlayMaster(a, 1, 1);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  b.SetHandler([answered](FakeReceiver &self, const ReceivedDatagram &d) {
    uint32_t v;
    if (d.type() == brelk::PKT_FINISH && !answered->exchange(true)) {
      self.SendAnswer(1);
      self.SendAck(1, 19);
    }
    if (brelk::DecodeMaster(brelk::Bytes(d.bytes.data(), d.bytes.size()), &v)) {
      if (v == 1) self.SendAck(1, 19);
      if (v == 0) self.SendFinish(0);
    }
    if (d.type() == brelk::PKT_RESEND) self.SendAck(2, 0);
  });
  ASSERT_EQ(server_.StartSend(), 1);
  std::vector<BRELK_MSG> msgs = ReadUntilEnd(0);
  server_.DeInitServer();  // sends are recorded when they return: let every thread end
  EXPECT_EQ(EndCodes(msgs), std::vector<uintptr_t>{0});

  std::vector<ReceivedDatagram> got = b.ReceivedOfType(brelk::PKT_RESEND);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].unicast);
  EXPECT_EQ(got[0].bytes.size(), 542u + 904);
  EXPECT_EQ(brelk::ReadU32(&got[0].bytes[7]), 19u);
  EXPECT_TRUE(a.ReceivedOfType(brelk::PKT_RESEND).empty());
  std::vector<ReceivedDatagram> not_master = b.ReceivedOfType(brelk::PKT_NOT_MASTER);
  ASSERT_EQ(not_master.size(), 1u);
  EXPECT_EQ(not_master[0].bytes, Bytes({0x91, 0x02, 4, 0, 0}));
  ERR_INFO info;
  EXPECT_EQ(server_.GetErrInfo(&info), 0);  // b finished its turn
}

TEST_F(SenderTest, StopSendDuringThePassEndsItAtOnce) {
  File("big/x", Pattern(1096 * 3000, 1));
  ASSERT_EQ(Select({"S:\\big\\x"}), 1);
  ASSERT_EQ(server_.InitServer(window_, 0, 27111, 0), 1);
  ASSERT_EQ(server_.StartSend(), 1);
  int files = 0;
  ReadUntil([&](const BRELK_MSG &m) { return m.message == WM_TRANS_FILE && ++files == 50; });
  ASSERT_EQ(server_.StopSend(), 1);
  ReadUntilEnd(0);
  server_.DeInitServer();  // sends are recorded when they return: let every thread end
  std::vector<SentDatagram> sent = fake_.Sent();
  size_t first_stop = sent.size(), stops = 0, data_after = 0, reports_after = 0, data = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].bytes.size() < 3) continue;  // the stop's nudge to the reply thread
    uint8_t type = sent[i].bytes[2];
    if (type == brelk::PKT_STOP) {
      first_stop = std::min(first_stop, i);
      ++stops;
    }
    if (type == brelk::PKT_DATA) ++data;
    if (type == brelk::PKT_DATA && i > first_stop) ++data_after;
    if (type == brelk::PKT_REPORT && i > first_stop) ++reports_after;
  }
  EXPECT_EQ(stops, 3u);
  EXPECT_LE(data_after, 1u);  // at most the one already on its way
  EXPECT_LT(data, 3000u);
  EXPECT_LE(reports_after, 1u);
  EXPECT_TRUE(SentOfType(brelk::PKT_FINISH).empty());
  EXPECT_EQ(sent[first_stop].bytes, Bytes({0x91, 0x02, 9}));
  // No further message after the stop's end 0.
  BRELK_MSG m;
  while (BrelkGetMessage(window_, &m, 200) == 1) EXPECT_NE(m.message, static_cast<uint32_t>(WM_TRANS_END));
}

TEST_F(SenderTest, UnreadableSourceFileEndsTheTaskWithSharingViolation) {
  File("u/a_ok", "fine");
  File("u/b_bad", "locked");
  fake_.FailOpen("b_bad");
  ASSERT_EQ(Select({"S:\\u"}), 1);
  ASSERT_EQ(server_.InitServer(window_, 0, 27121, 0), 1);
  ASSERT_EQ(server_.StartSend(), 1);
  std::vector<BRELK_MSG> msgs = ReadUntilEnd(ERROR_SHARING_VIOLATION);
  server_.DeInitServer();  // sends are recorded when they return: let every thread end
  EXPECT_EQ(EndCodes(msgs), (std::vector<uintptr_t>{0, ERROR_SHARING_VIOLATION}));
  EXPECT_EQ(SentOfType(brelk::PKT_DATA).size(), 1u);
  EXPECT_EQ(SentOfType(brelk::PKT_STOP).size(), 3u);
}

TEST_F(SenderTest, DeInitServerDuringThePassReportsSendFailure) {
  File("d/x", Pattern(1096 * 3000, 1));
  ASSERT_EQ(Select({"S:\\d\\x"}), 1);
  ASSERT_EQ(server_.InitServer(window_, 0, 27131, 0), 1);
  ASSERT_EQ(server_.StartSend(), 1);
  int files = 0;
  ReadUntil([&](const BRELK_MSG &m) { return m.message == WM_TRANS_FILE && ++files == 20; });
  EXPECT_EQ(server_.DeInitServer(), 1);  // returns with every thread ended
  std::vector<BRELK_MSG> msgs = ReadUntilEnd(ERR_SEND_FAILED);
  server_.DeInitServer();  // sends are recorded when they return: let every thread end
  EXPECT_EQ(EndCodes(msgs).front(), static_cast<uintptr_t>(ERR_SEND_FAILED));
  EXPECT_EQ(fake_.StartupBalance(), 0);
  // The heartbeat and the data pass both meet the closed sockets; the host
  // hears of the end once.
  BRELK_MSG m;
  while (BrelkGetMessage(window_, &m, 300) == 1) msgs.push_back(m);
  EXPECT_EQ(EndCodes(msgs), std::vector<uintptr_t>{ERR_SEND_FAILED});
}

TEST_F(SenderTest, FailedTaskPacketIsReportedToTheHost) {
  File("f/x", "abc");
  ASSERT_EQ(Select({"S:\\f\\x"}), 1);
  ASSERT_EQ(server_.InitServer(window_, 0, 27141, 0), 1);
  fake_.FailSends(brelk::PKT_TASK);
  ASSERT_EQ(server_.StartSend(), 1);
  std::vector<BRELK_MSG> msgs = ReadUntilEnd(ERR_SEND_FAILED);
  server_.DeInitServer();  // sends are recorded when they return: let every thread end
  EXPECT_EQ(EndCodes(msgs), std::vector<uintptr_t>{ERR_SEND_FAILED});
  EXPECT_TRUE(SentOfType(brelk::PKT_DATA).empty());
}

TEST_F(SenderTest, FailuresThatThePartsLeaveSilentAreReported) {
  fake_.SetClockSpeed(5);
  File("q/x", "abc");
  ASSERT_EQ(Select({"S:\\q\\x"}), 1);
  FakeReceiver r("127.0.0.2", kGroup, 27171);
  ASSERT_TRUE(r.ok());
  // An appointment goes to one receiver's address: failing there fails
  // that receiver alone, and the task ends without a master left.
  struct Case {
    const char *what;
    std::function<void()> inject;
    uintptr_t last;
    std::vector<uintptr_t> codes;
    int32_t listed;  // the receiver's code in GetErrInfo, 0: none
  } cases[] = {
      {"appointment cannot be sent", [this] { fake_.FailSends(brelk::PKT_MASTER); }, 0, {0}, ERR_SEND_FAILED},
      {"send thread cannot start", [this] { fake_.FailNext(brelk::test::Op::kStartThread); }, ERR_SEND_FAILED,
       {0, ERR_SEND_FAILED}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(server_.InitServer(window_, 0, 27171, 0), 1);
    c.inject();
    ASSERT_EQ(server_.StartSend(), 1);
    std::vector<BRELK_MSG> msgs = ReadUntilEnd(c.last);
    EXPECT_EQ(EndCodes(msgs), c.codes);
    ERR_INFO info{};
    const int32_t listed = server_.GetErrInfo(&info);
    if (c.listed != 0) {
      ASSERT_EQ(listed, 1);
      EXPECT_EQ(info.Entries[0].nCode, c.listed);
    }
    server_.DeInitServer();
    fake_.ClearSendRules();
  }
}

// The task announces the blocks of the files as they were selected; a file
// that has changed since (size or modification time) when its pass starts,
// when its last block has been read or when one of its blocks is resent
// ends the task with 32 instead of sending a mix of two versions.
TEST_F(SenderTest, SourceChangedSinceSelectionEndsTheTaskWithSharingViolation) {
  enum When { kBeforeStart, kDuringThePass, kBeforeAResend };
  struct Case {
    const char *what;
    When when;
    bool same_size;
    size_t size;
    uint16_t port;
  } cases[] = {
      {"grown before the start", kBeforeStart, false, 3000, 27185},
      {"rewritten at the same size before the start", kBeforeStart, true, 3000, 27187},
      {"grown while its blocks are read", kDuringThePass, false, 1096 * 2000, 27189},
      {"grown before a resend", kBeforeAResend, false, 1096 * 19, 27191},  // one lost of 20
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = fs::path(root_) / "c" / "x";
    File("c/x", Pattern(c.size, 1));
    ASSERT_EQ(Select({"S:\\c\\x"}), 1);
    auto change = [path, same_size = c.same_size, size = c.size] {
      const auto before = fs::last_write_time(path);
      if (same_size) {
        std::ofstream(path, std::ios::binary) << Pattern(size, 2);
        fs::last_write_time(path, before + std::chrono::seconds(2));
      } else {
        std::ofstream(path, std::ios::binary | std::ios::app) << "more";
      }
    };
    FakeReceiver r("127.0.0.2", kGroup, c.port);
    ASSERT_TRUE(r.ok());
    auto once = std::make_shared<std::atomic<bool>>(false);
    const When when = c.when;
    r.SetHandler([=](FakeReceiver &self, const ReceivedDatagram &d) {
      uint32_t v;
      if (when == kDuringThePass && d.type() == brelk::PKT_DATA && !once->exchange(true)) change();
      if (d.type() == brelk::PKT_FINISH && d.bytes.size() == 4) self.SendAnswer(1);
      if (brelk::DecodeMaster(brelk::Bytes(d.bytes.data(), d.bytes.size()), &v) && v == 1) {
        if (when == kBeforeAResend && !once->exchange(true)) change();
        self.SendAck(1, 0);
      }
    });
    ASSERT_EQ(server_.InitServer(window_, 0, c.port, 0), 1);
    if (c.when == kBeforeStart) change();
    ASSERT_EQ(server_.StartSend(), 1);
    std::vector<BRELK_MSG> msgs = ReadUntilEnd(ERROR_SHARING_VIOLATION);
    server_.DeInitServer();
    EXPECT_EQ(EndCodes(msgs), (std::vector<uintptr_t>{0, ERROR_SHARING_VIOLATION}));
    const size_t blocks = c.size / 1096 + 1;
    EXPECT_EQ(SentOfType(brelk::PKT_DATA).size(),
              c.when == kBeforeStart ? 0u : c.when == kDuringThePass ? blocks - 1 : blocks);
    EXPECT_TRUE(SentOfType(brelk::PKT_RESEND).empty());
    EXPECT_EQ(SentOfType(brelk::PKT_STOP).size(), 3u);
    fake_.ClearSent();
  }
}

// Every resend holds its sending thread up for a millisecond of real time,
// as sends to a busy segment do.
class SlowResendPlatform : public FakePlatform {
 public:
  bool SendTo(brelk::Socket s, const void *data, size_t n, const brelk::SockAddr &to) override {
    const bool resend = n > 2 && static_cast<const uint8_t *>(data)[2] == brelk::PKT_RESEND;
    const bool ok = FakePlatform::SendTo(s, data, n, to);
    if (resend) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ok;
  }
};

TEST_F(SenderTest, ARestartReplacesTheRequestsQueuedAheadOfItAtOnce) {
  // A master keeps several requests in flight; when it asks again from its
  // first missing block, the requests still ahead of the restart are stale.
  // Served one after the other, they would all go out again before the
  // restart is even read.
  constexpr uint32_t kRequests = 8, kPerRequest = 50, kRestartBlock = 1500;
  SlowResendPlatform slow;
  CMultiCastServer sender(slow);
  File("q/a", Pattern(size_t{brelk::BLOCK_SIZE} * 1600, 5));
  ASSERT_EQ(Select({"S:\\q\\a"}, &sender), 1);
  sender.SetSendRate(200 * 1000 * 1000);  // no pace between a request's blocks
  FakeReceiver r("127.0.0.2", kGroup, 27195);
  ASSERT_TRUE(r.ok());
  r.SetAnswerCollect(false);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  r.SetHandler([answered](FakeReceiver &self, const ReceivedDatagram &d) {
    uint8_t p[brelk::RANGES_MAX_SIZE];
    brelk::Bytes b(d.bytes.data(), d.bytes.size());
    uint32_t v;
    if (d.type() == brelk::PKT_COLLECT)
      self.Reply(std::vector<uint8_t>(p, p + brelk::EncodeClientCapabilities(p, 0, brelk::CAP_RANGE_REPAIR)));
    // It lacks what it asks for (the sender serves no more than that).
    if (d.type() == brelk::PKT_FINISH && !answered->exchange(true)) self.SendAnswer(kRequests * kPerRequest + 1);
    if (brelk::DecodeMaster(b, &v) && v == 1) {
      for (uint32_t k = 0; k < kRequests; ++k) {
        const brelk::BlockSpan span{1, k * kPerRequest, kPerRequest};
        self.Reply(std::vector<uint8_t>(p, p + brelk::EncodeRanges(p, k == 0 ? brelk::RANGES_RESTART : 0, k + 1, &span, 1)));
      }
      const brelk::BlockSpan again{1, kRestartBlock, 1};
      self.Reply(std::vector<uint8_t>(p, p + brelk::EncodeRanges(p, brelk::RANGES_RESTART, kRequests + 1, &again, 1)));
    }
    if (brelk::DecodeMaster(b, &v) && v == 0) self.SendFinish(0);
    if (d.type() == brelk::PKT_RESEND && d.bytes.size() > brelk::DATA_BLOCK_OFFSET + 4 &&
        brelk::ReadU32(&d.bytes[brelk::DATA_BLOCK_OFFSET]) == kRestartBlock)
      self.SendAck(2, 0);  // nothing missing
  });
  ASSERT_EQ(sender.InitServer(window_, 0, 27195, 0), 1);
  ASSERT_EQ(sender.StartSend(), 1);
  EXPECT_EQ(EndCodes(ReadUntilEnd(0)), std::vector<uintptr_t>{0});
  sender.DeInitServer();

  size_t stale = 0, restart = 0;
  for (const SentDatagram &d : slow.Sent()) {
    if (d.bytes.size() <= 2 || d.bytes[2] != brelk::PKT_RESEND) continue;
    const uint32_t block = brelk::ReadU32(&d.bytes[brelk::DATA_BLOCK_OFFSET]);
    if (block == kRestartBlock) {
      ++restart;
    } else if (restart == 0) {
      ++stale;
    }
  }
  EXPECT_EQ(restart, 1u);
  // What the sender had taken before it read the restart, at most one
  // release's worth: not every request queued ahead of it.
  EXPECT_LE(stale, brelk::RangeResends::kMaxPerCall);
  EXPECT_LT(stale, size_t{kRequests} * kPerRequest);
}

}  // namespace
