// The receiver's core on a logical clock: fed a script of datagrams, each
// due at a given time, and its own deadline in between, with no socket and
// no thread, so the master's requests, their repetition and the window are
// checked to the millisecond, and every run is the same. (The real sockets
// and threads are client_transfer_net_test's.)
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "brelk.h"
#include "client/multicast_client.h"
#include "protocol/compact_packets.h"
#include "protocol/extension.h"
#include "protocol/parity_code.h"
#include "protocol/packets.h"
#include "support/fake_platform.h"
#include "support/fake_sender.h"
#include "support/temp_target.h"

namespace brelk::test {
namespace {

constexpr uint64_t kStart = 1000000;  // the logical clock at the start, ms
const SockAddr kSender{0x0100007F, 40000};
const SockAddr kOtherHost{0x0200007F, 40000};

// A receiver's core with the client around it as its environment (the
// target on the fake platform, the writer's queue and commit barrier), fed
// a script of datagrams on a logical clock. Its actions are recorded as
// the driver would carry them out; a pause moves the clock on.
class Script {
 public:
  struct Sent {
    uint64_t at;  // ms after kStart
    std::vector<uint8_t> bytes;
    SockAddr to;
  };

  explicit Script(FakePlatform &platform) : client(platform) { client.CoreForTests().Reset(27301); }
  // A datagram due at ms after kStart.
  void Add(uint64_t at, const SockAddr &from, std::vector<uint8_t> bytes) {
    script_.push_back(Entry{kStart + at, from, std::move(bytes)});
  }
  // Feeds the script in order, serving the core's deadline in between,
  // until the script runs out or the core ends the task.
  void Run() {
    ReceiverCore &core = client.CoreForTests();
    core.StartThread();
    for (const Entry &e : script_) {
      for (uint64_t due = core.NextDeadline(); due <= std::max(e.at, now_);
           due = core.NextDeadline()) {
        now_ = std::max(now_, due);
        core.OnTimer(now_, actions_.get());
        if (!Record()) return;
      }
      now_ = std::max(now_, e.at);
      core.OnDatagram(e.bytes, e.from, now_, actions_.get());
      if (!Record()) return;
    }
  }
  std::vector<uintptr_t> Ends() const { return ends_; }

  CMultiCastClient client;
  std::vector<Sent> sent;

 private:
  struct Entry {
    uint64_t at;
    SockAddr from;
    std::vector<uint8_t> bytes;
  };
  // False when the receive thread would end.
  bool Record() {
    bool go_on = !actions_->stop;
    for (size_t i = 0; i < actions_->size(); ++i) {
      const ReceiverAction &a = (*actions_)[i];
      switch (a.kind) {
        case ReceiverAction::Kind::kSend:
          sent.push_back(Sent{now_ - kStart, std::vector<uint8_t>(a.data(), a.data() + a.size()),
                              a.to});
          break;
        case ReceiverAction::Kind::kEnd:
          ends_.push_back(a.wparam);
          break;
        case ReceiverAction::Kind::kPause:
          now_ += a.ms;
          break;
        case ReceiverAction::Kind::kFinished:
        case ReceiverAction::Kind::kAbort:
          go_on = false;
          break;
        default:
          break;
      }
    }
    return go_on;
  }
  std::vector<Entry> script_;
  std::unique_ptr<ReceiverActions> actions_ = std::make_unique<ReceiverActions>();
  std::vector<uintptr_t> ends_;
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
  const std::string body = f.BlockBytes(block);
  std::vector<uint8_t> b(DATA_PACKET_SIZE);
  b.resize(EncodeData(b.data(), type, file, block, f.LastBlock(), type == PKT_DATA ? 1 : 0, f.LastLength(),
                      field, len, Bytes(reinterpret_cast<const uint8_t *>(body.data()), body.size())));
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

// A PKT_MASTER that offers range requests.
std::vector<uint8_t> MasterOffer(uint32_t v) {
  std::vector<uint8_t> b(MASTER_WITH_OFFER_SIZE);
  EncodeMasterOffer(b.data(), v, CAP_RANGE_REPAIR);
  return b;
}

// One that also offers the turn token.
std::vector<uint8_t> MasterToken(uint32_t v, uint32_t token) {
  std::vector<uint8_t> b(MASTER_WITH_TOKEN_SIZE);
  EncodeMasterToken(b.data(), v, CAP_RANGE_REPAIR | CAP_TURN_TOKEN, token);
  return b;
}

std::vector<uint8_t> ServerOs() {
  std::vector<uint8_t> b(SERVER_OS_SIZE);
  EncodeServerOs(b.data(), 1);
  return b;
}

class ReceiverProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.SetDriveType(DriveType::kFixed);
    fake.SetFreeBytes(1ull << 40);
  }

  // The task and its first pass without the blocks in skip, then PKT_FINISH
  // at 100 ms.
  void Pass(Script &s, const std::vector<FakeFile> &task_files,
            const std::set<std::pair<uint32_t, uint32_t>> &skip) {
    s.Add(0, kSender, Task(task_files, target.dos()));
    for (uint32_t f = 1; f <= task_files.size(); ++f)
      for (uint32_t b = 0; b < task_files[f - 1].Blocks(); ++b)
        if (skip.count({f, b}) == 0) s.Add(1, kSender, Block(task_files, f, b));
    s.Add(100, kSender, Finish());
  }
  // The replies as "TYPE args @ms".
  static std::vector<std::string> Replies(const Script &s) {
    std::vector<std::string> out;
    for (const Script::Sent &r : s.sent) {
      const std::string at = " @" + std::to_string(r.at);
      switch (r.bytes[2]) {
        case PKT_ACK:
          out.push_back("ACK " + std::to_string(ReadU32(&r.bytes[3])) + "," +
                        std::to_string(ReadU32(&r.bytes[7])) + at);
          break;
        case PKT_ANSWER:
          out.push_back("ANSWER " + std::to_string(ReadU32(&r.bytes[3])) + at);
          break;
        case PKT_FINISH:
          out.push_back("FINISH " + std::to_string(r.bytes[3]) + at);
          break;
        case PKT_X_RANGES: {
          // "RANGES #sequence R(estart) file:first+count ..."
          RangesHeader h;
          const Bytes d(r.bytes.data(), r.bytes.size());
          if (!DecodeRangesHeader(d, &h)) {
            out.push_back("bad RANGES" + at);
            break;
          }
          std::string line = "RANGES #" + std::to_string(h.sequence) + ((h.flags & RANGES_RESTART) ? " R" : "");
          for (size_t i = 0; i < h.count; ++i) {
            const BlockSpan e = RangeEntry(d, i);
            line += " " + std::to_string(e.file) + ":" + std::to_string(e.first_block) + "+" +
                    std::to_string(e.count);
          }
          if (h.flags & RANGES_TOKEN) line += " T" + std::to_string(h.token);
          out.push_back(line + at);
          break;
        }
        default:
          out.push_back("type " + std::to_string(r.bytes[2]) + at);
      }
    }
    return out;
  }

  FakePlatform fake;
  TempTarget target;
  const std::vector<FakeFile> files = {{"\\a.bin", std::string(10 * BLOCK_SIZE - 100, 'a')}};
};

using Lines = std::vector<std::string>;

// Blocks 3, 4 and 7 are lost. The master asks for the smallest missing
// block, asks again when no resend comes within three round trips (10 ms
// assumed, so 35 ms), and says "nothing missing" (file count + 1) at the end.
TEST_F(ReceiverProtocol, TheMasterAsksAgainOnItsDeadlineAndWalksTheLedger) {
  Script s(fake);
  Pass(s, files, {{1, 3}, {1, 4}, {1, 7}});
  s.Add(200, kSender, Master(1));
  s.Add(280, kSender, Block(files, 1, 3, PKT_RESEND));  // after two repetitions
  s.Add(300, kSender, Block(files, 1, 4, PKT_RESEND));
  s.Add(310, kSender, Block(files, 1, 7, PKT_RESEND));
  s.Run();
  EXPECT_EQ(Replies(s), (Lines{"ANSWER 3 @100", "ACK 1,3 @200", "ACK 1,3 @235", "ACK 1,3 @270",
                               "ACK 1,4 @280", "ACK 1,7 @300", "ACK 2,0 @310"}));
  EXPECT_EQ(s.client.CoreForTests().ledger().Count(), 0u);
}

// The round trip learnt from the answers sets the next deadline.
TEST_F(ReceiverProtocol, TheDeadlineFollowsTheRoundTrip) {
  Script s(fake);
  Pass(s, files, {{1, 3}, {1, 4}});
  s.Add(200, kSender, Master(1));
  s.Add(300, kSender, Block(files, 1, 3, PKT_RESEND));  // 30 ms after the third request
  s.Add(500, kSender, Block(files, 1, 4, PKT_RESEND));
  s.Add(620, kSender, ServerOs());  // the clock runs on to here
  s.Run();
  // After a sample of 30 ms the round trip is (80 - 10 + 30) / 8 = 12 ms:
  // a request is repeated 3 * 12 + 5 = 41 ms after it; after a second one
  // of 36 ms, (100 - 12 + 36) / 8 = 15 ms gives 50 ms.
  EXPECT_EQ(Replies(s), (Lines{"ANSWER 2 @100", "ACK 1,3 @200", "ACK 1,3 @235", "ACK 1,3 @270",
                               "ACK 1,4 @300", "ACK 1,4 @341", "ACK 1,4 @382", "ACK 1,4 @423",
                               "ACK 1,4 @464", "ACK 2,0 @500", "ACK 2,0 @550", "ACK 2,0 @600"}));
}

TEST_F(ReceiverProtocol, AWindowKeepsThatManyRequestsInFlight) {
  Script s(fake);
  s.client.SetRepairWindow(3);
  Pass(s, files, {{1, 3}, {1, 4}, {1, 7}, {1, 8}});
  s.Add(200, kSender, Master(1));
  s.Add(210, kSender, Block(files, 1, 3, PKT_RESEND));
  s.Add(220, kSender, Block(files, 1, 4, PKT_RESEND));
  s.Add(230, kSender, Block(files, 1, 7, PKT_RESEND));
  s.Add(240, kSender, Block(files, 1, 8, PKT_RESEND));
  s.Run();
  // Three at once; each block that arrives asks for one more while there is
  // one; the last tells the sender that nothing is missing.
  EXPECT_EQ(Replies(s), (Lines{"ANSWER 4 @100", "ACK 1,3 @200", "ACK 1,4 @200", "ACK 1,7 @200",
                               "ACK 1,8 @210", "ACK 2,0 @240"}));
}

// What the end of the pass counts as missing, for gaps of every kind.
TEST_F(ReceiverProtocol, GapsOfThePassAreCountedAtItsEnd) {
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
    Script s(fake);
    Pass(s, three, k.skip);
    s.Run();
    // (Nothing missing also commits, which fails here: no writer runs.)
    const Lines replies = Replies(s);
    EXPECT_EQ(std::count(replies.begin(), replies.end(),
                         "ANSWER " + std::to_string(k.answer) + " @100"),
              1)
        << k.what;
  }
}

// A file's name is converted at its first block, not at every block: the
// blocks that follow with the same bytes are held against the kept name.
class CountingConversions : public FakePlatform {
 public:
  std::string CodePageRoundTrip(const std::string &text) override {
    ++conversions;
    return text;
  }
  int conversions = 0;
};

TEST_F(ReceiverProtocol, AFileNameIsConvertedOncePerFile) {
  CountingConversions counting;
  counting.SetDriveType(DriveType::kFixed);
  counting.SetFreeBytes(1ull << 40);
  Script s(counting);
  // A receiver of the NT family and a sender outside it: every name goes
  // through the code page.
  s.client.SetFamiliesForTests(1, 0);
  const std::vector<FakeFile> two = {{"\\a", std::string(5 * BLOCK_SIZE, 'a')},
                                     {"\\b", std::string(3 * BLOCK_SIZE + 1, 'b')}};
  Pass(s, two, {});
  s.Run();
  // The task's target path, then one name per file.
  EXPECT_EQ(counting.conversions, 3);
  EXPECT_STREQ(s.client.FilesForTests().Name(2), "\\b");
}

// ---- the compact wire ----

uint32_t TagOf(const std::vector<FakeFile> &files, const std::string &path) {
  const std::vector<uint8_t> t = Task(files, path);
  return TaskTag(Bytes(t));
}

std::vector<uint8_t> XBlock(const std::vector<FakeFile> &files, uint32_t tag, uint32_t file,
                            uint32_t block, uint8_t type = PKT_X_DATA) {
  const FakeFile &f = files[file - 1];
  const std::string bytes = f.BlockBytes(block);
  std::vector<uint8_t> b(X_DATA_HEADER_SIZE + bytes.size());
  uint8_t *body = WriteCompactHeader(b.data(), type, tag, file, block, f.LastBlock(), f.LastLength());
  std::copy(bytes.begin(), bytes.end(), body);
  return b;
}

std::vector<uint8_t> XNames(const std::vector<FakeFile> &files, uint32_t tag) {
  std::vector<uint8_t> b(COMPACT_MAX_DATAGRAM);
  NamesPacketWriter w(b.data(), b.size(), tag);
  for (uint32_t i = 0; i < files.size(); ++i)
    w.Add(i + 1, reinterpret_cast<const uint8_t *>(files[i].name.c_str()),
          static_cast<uint32_t>(files[i].name.size() + 1));
  b.resize(w.size());
  return b;
}

const std::vector<FakeFile> kTwo = {{"\\a", std::string(5 * BLOCK_SIZE, 'a')},
                                    {"\\d\\b", std::string(3 * BLOCK_SIZE + 1, 'b')}};

// The compact pass is read as the classic one: the same gaps give the same
// answer, and the files get the names PKT_X_NAMES gave.
TEST_F(ReceiverProtocol, ACompactPassCountsGapsAndKeepsNamesAsTheClassicOne) {
  const uint32_t tag = TagOf(kTwo, target.dos());
  const std::set<std::pair<uint32_t, uint32_t>> skips[] = {{}, {{1, 2}}, {{1, 5}, {2, 0}}, {{2, 3}}};
  for (const auto &skip : skips) {
    Lines answers[2];
    for (int compact = 0; compact < 2; ++compact) {
      Script s(fake);
      s.Add(0, kSender, Task(kTwo, target.dos()));
      if (compact) s.Add(0, kSender, XNames(kTwo, tag));
      for (uint32_t f = 1; f <= kTwo.size(); ++f)
        for (uint32_t b = 0; b < kTwo[f - 1].Blocks(); ++b)
          if (skip.count({f, b}) == 0)
            s.Add(1, kSender, compact ? XBlock(kTwo, tag, f, b) : Block(kTwo, f, b));
      s.Add(100, kSender, Finish());
      s.Run();
      answers[compact] = Replies(s);
      if (skip.count({2, 0}) == 0) {
        EXPECT_STREQ(s.client.FilesForTests().Name(2), "\\d\\b");
      }
    }
    ASSERT_FALSE(answers[0].empty());
    EXPECT_EQ(answers[1], answers[0]) << skip.size() << " blocks skipped";
  }
}

// Every copy of the names before the pass is lost: the blocks of a file
// without a name are held and the name is asked for (not more often than
// every 50 ms). Names that come during the pass let every held block be
// written; past the hold's bound the blocks are lost like any other.
TEST_F(ReceiverProtocol, BlocksBeforeTheirNamesAreHeldUntilTheNamesCome) {
  struct Case {
    uint32_t blocks;   // of file 1, all before the names
    uint32_t gap_ms;   // between them
    Lines replies;
  } cases[] = {
      // Blocks at 1, 21, ..., 101 ms: requests at 1 and 61 (101 is within
      // 50 ms of 61); the names at 120 bring every block.
      {6, 20, {"type 67 @1", "type 67 @61", "ANSWER 0 @200"}},
      // 70 blocks at 1..70 ms: the hold keeps 64, the last 6 are lost.
      {70, 1, {"type 67 @1", "type 67 @51", "ANSWER 6 @200"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.blocks);
    const std::vector<FakeFile> files = {
        {"\\a", std::string((c.blocks - 1) * BLOCK_SIZE + 7, 'a')},
        {"\\d\\b", std::string(3 * BLOCK_SIZE + 1, 'b')}};
    const uint32_t tag = TagOf(files, target.dos());
    Script s(fake);
    s.Add(0, kSender, Task(files, target.dos()));
    for (uint32_t b = 0; b < c.blocks; ++b) s.Add(1 + c.gap_ms * b, kSender, XBlock(files, tag, 1, b));
    s.Add(120, kSender, XNames(files, tag));
    for (uint32_t b = 0; b < files[1].Blocks(); ++b) s.Add(121, kSender, XBlock(files, tag, 2, b));
    s.Add(200, kSender, Finish());
    s.Run();
    EXPECT_EQ(Replies(s), c.replies);
    NameRequest r;
    ASSERT_TRUE(DecodeNameRequest(Bytes(s.sent[0].bytes), &r));
    EXPECT_EQ(r.tag, tag);
    EXPECT_EQ(r.first, 1u);
    EXPECT_EQ(r.last, 2u);
    EXPECT_EQ(s.sent[0].to, (SockAddr{kSender.addr, 27303}));
    if (c.replies.back() == "ANSWER 0 @200") {
      EXPECT_EQ(target.Read("\\a"), files[0].contents);
      EXPECT_EQ(target.Read("\\d\\b"), files[1].contents);
    }
  }
}

// The names come only after the pass: the blocks held for them are lost
// with it, and the repair fetches them once the names are here.
TEST_F(ReceiverProtocol, BlocksStillWithoutNamesAtThePassEndAreFetchedByTheRepair) {
  const uint32_t tag = TagOf(kTwo, target.dos());
  Script s(fake);
  s.Add(0, kSender, Task(kTwo, target.dos()));
  for (uint32_t b = 0; b < kTwo[0].Blocks(); ++b) s.Add(1 + 20 * b, kSender, XBlock(kTwo, tag, 1, b));
  for (uint32_t b = 0; b < kTwo[1].Blocks(); ++b) s.Add(121, kSender, XBlock(kTwo, tag, 2, b));
  s.Add(200, kSender, Finish());
  s.Add(250, kSender, XNames(kTwo, tag));
  s.Add(300, kSender, Master(1));
  for (uint32_t f = 1; f <= kTwo.size(); ++f)
    for (uint32_t b = 0; b < kTwo[f - 1].Blocks(); ++b)
      s.Add(310 + 10 * f + b, kSender, XBlock(kTwo, tag, f, b, PKT_X_RESEND));
  s.Run();
  // Nothing of either file was written in the pass: file 1 and file 2 are
  // lost whole, each from its block 0 until a resend shows its length.
  EXPECT_EQ(Replies(s), (Lines{"type 67 @1", "type 67 @61", "type 67 @121", "ANSWER 2 @200",
                               "ACK 1,0 @300", "ACK 1,1 @320", "ACK 1,2 @321", "ACK 1,3 @322",
                               "ACK 1,4 @323", "ACK 1,5 @324", "ACK 2,0 @325", "ACK 2,1 @330",
                               "ACK 2,2 @331", "ACK 2,3 @332", "ACK 3,0 @333"}));
  EXPECT_STREQ(s.client.FilesForTests().Name(1), "\\a");
}

// Hostile compact packets after a task and its names: each is refused
// without harm (no block taken, no name kept, no end), while the good
// packet it was spoilt from is taken.
TEST_F(ReceiverProtocol, HostileCompactPacketsAreRefusedWithoutHarm) {
  const uint32_t tag = TagOf(kTwo, target.dos());
  const std::vector<uint8_t> good = XBlock(kTwo, tag, 2, 3);  // the last block: 1 byte
  auto spoilt = [&](const std::function<void(std::vector<uint8_t> &)> &f) {
    std::vector<uint8_t> b = good;
    f(b);
    return b;
  };
  std::vector<uint8_t> long_name = XNames({{std::string(NAME_FIELD_SIZE - 1, 'n'), ""}}, tag);
  WriteU16(&long_name[X_NAMES_HEADER_SIZE + 4], NAME_FIELD_SIZE + 1);
  long_name.push_back(0);
  struct Case {
    const char *what;
    std::vector<uint8_t> dgram;
    bool names_first;
  } cases[] = {
      {"the good block", good, true},
      {"shorter than the header", spoilt([](auto &b) { b.resize(X_DATA_HEADER_SIZE - 1); }), true},
      {"another task's tag", spoilt([](auto &b) { b[X_DATA_TAG_OFFSET] ^= 1; }), true},
      {"file 0", spoilt([](auto &b) { WriteU32(&b[X_DATA_FILE_OFFSET], 0); }), true},
      {"a file beyond the task", spoilt([](auto &b) { WriteU32(&b[X_DATA_FILE_OFFSET], 3); }), true},
      {"a block beyond the last", spoilt([](auto &b) { WriteU32(&b[X_DATA_BLOCK_OFFSET], 4); }), true},
      {"a last block beyond the task",
       spoilt([](auto &b) { WriteU32(&b[X_DATA_LAST_BLOCK_OFFSET], 9); }), true},
      {"a last length above a block",
       spoilt([](auto &b) { WriteU16(&b[X_DATA_LAST_LENGTH_OFFSET], BLOCK_SIZE + 1); }), true},
      {"fewer data bytes than the block's", spoilt([](auto &b) { b.pop_back(); }), true},
      {"more data bytes than a block", spoilt([](auto &b) { b.resize(X_DATA_PACKET_SIZE + 1); }), true},
      {"a block without its name", good, false},
      {"names with a name longer than a field", long_name, false},
  };
  for (const Case &k : cases) {
    Script s(fake);
    s.Add(0, kSender, Task(kTwo, target.dos()));
    if (k.names_first) {
      s.Add(0, kSender, XNames(kTwo, tag));
      // A second, different name for file 1 does not replace the first.
      s.Add(0, kSender, XNames({{"\\x", ""}}, tag));
    }
    s.Add(1, kSender, k.dgram);
    s.Run();
    const bool good_one = k.dgram == good && k.names_first;
    EXPECT_EQ(s.client.FilesForTests().BlockTaken(2), good_one) << k.what;
    EXPECT_TRUE(s.Ends().empty()) << k.what;
    uint8_t field[NAME_FIELD_SIZE];
    EXPECT_EQ(s.client.CoreForTests().names().Fill(1, field), k.names_first ? 3u : 0u) << k.what;
    if (k.names_first) {
      EXPECT_STREQ(reinterpret_cast<const char *>(field), "\\a") << k.what;
    }
    // Only the block whose name is missing asks for it.
    EXPECT_EQ(Replies(s), k.dgram == good && !k.names_first ? Lines{"type 67 @1"} : Lines{})
        << k.what;
  }
}

std::vector<uint8_t> Collect() {
  std::vector<uint8_t> b(COLLECT_SIZE);
  EncodeHeader(b.data(), PKT_COLLECT);
  return b;
}

std::vector<uint8_t> Stop() {
  std::vector<uint8_t> b(STOP_SIZE);
  EncodeHeader(b.data(), PKT_STOP);
  return b;
}

// PKT_COLLECT comes from anyone at any rate: a stream of them draws a burst
// of answers and then one every kCollectAnswerGapMs, and a sender that
// collects after it is answered every copy.
TEST_F(ReceiverProtocol, AStreamOfCollectionsIsAnsweredAtABoundedRate) {
  static_assert(ReceiverCore::kCollectAnswerBurst == 16 && ReceiverCore::kCollectAnswerGapMs == 50,
                "the counts below assume them");
  const SockAddr stranger{0x0700007F, 27301};  // 127.0.0.7
  Script s(fake);
  for (uint64_t at = 0; at < 1000; ++at) s.Add(at, stranger, Collect());
  for (uint64_t at : {3000, 3020, 3050, 3100, 3200}) s.Add(at, kSender, Collect());
  s.Run();
  size_t flood = 0;
  std::vector<uint64_t> sender;
  for (const Script::Sent &r : s.sent) {
    ASSERT_EQ(r.bytes[2], PKT_CLIENT);
    if (r.at < 1000) {
      ++flood;
      EXPECT_EQ(r.to.addr, stranger.addr);
    } else {
      sender.push_back(r.at);
      EXPECT_EQ(r.to, (SockAddr{kSender.addr, 27301 + REPLY_PORT_OFFSET}));
    }
  }
  EXPECT_EQ(flood, 16u + 999 / 50);
  EXPECT_EQ(sender, (std::vector<uint64_t>{3000, 3020, 3050, 3100, 3200}));
}

// A receiver that lost every copy of a compact task's PKT_TASK hears the
// task's packets from the sender that collected it: it asks that sender for
// the task (PKT_X_TASK_REQUEST with the tag it heard, to the reply port) at
// most every kTaskRequestGapMs and at most kTaskRequests times for a
// collection. Once the task comes, what passed before it is lost like any
// gap of the pass. Nobody else is asked, and a late packet of the task it
// took up asks nothing.
TEST_F(ReceiverProtocol, AReceiverThatLostTheTaskAsksTheSenderThatCollectedIt) {
  static_assert(ReceiverCore::kTaskRequestGapMs == 10, "the script's times assume a 10 ms gap");
  const uint32_t tag = TagOf(kTwo, target.dos());
  const uint32_t blocks1 = kTwo[0].Blocks();
  // File 1's blocks 4 ms apart from 1 ms, the task (a copy sent to this
  // receiver alone) at task_at (0: never), file 2 at 40 ms and the end of
  // the pass at 60.
  auto pass = [&](Script &s, bool collect, const SockAddr &from, uint64_t task_at) {
    if (collect) s.Add(0, kSender, Collect());
    bool task_sent = task_at == 0;
    for (uint32_t b = 0; b < blocks1; ++b) {
      const uint64_t at = 1 + 4 * b;
      if (!task_sent && task_at <= at) {
        s.Add(task_at, kSender, Task(kTwo, target.dos()));
        s.Add(task_at, kSender, XNames(kTwo, tag));
        task_sent = true;
      }
      s.Add(at, from, XBlock(kTwo, tag, 1, b));
    }
    for (uint32_t b = 0; b < kTwo[1].Blocks(); ++b) s.Add(40, from, XBlock(kTwo, tag, 2, b));
    s.Add(60, kSender, Finish());
  };
  struct Case {
    const char *what;
    std::function<void(Script &)> script;
    Lines replies;
  } cases[] = {
      // Asked at 1, not again at 5 (within the gap); the task at 7 finds
      // blocks 0 and 1 of file 1 gone.
      {"collected, the task comes",
       [&](Script &s) { pass(s, true, kSender, 7); },
       {"type 2 @0", "type 70 @1", "ANSWER 2 @60"}},
      {"asked again after the gap",
       [&](Script &s) { pass(s, true, kSender, 15); },
       {"type 2 @0", "type 70 @1", "type 70 @13", "ANSWER 4 @60"}},
      {"not collected: nobody to ask",
       [&](Script &s) { pass(s, false, kSender, 7); },
       {"ANSWER 2 @60"}},
      {"the packets come from another host",
       [&](Script &s) { pass(s, true, kOtherHost, 0); },
       {"type 2 @0"}},
      {"a late packet of the task taken up and stopped",
       [&](Script &s) {
         s.Add(0, kSender, Collect());
         s.Add(0, kSender, Task(kTwo, target.dos()));
         s.Add(0, kSender, XNames(kTwo, tag));
         s.Add(10, kSender, Stop());
         s.Add(20, kSender, XBlock(kTwo, tag, 1, 0));
       },
       {"type 2 @0"}},
      {"at most kTaskRequests requests for a collection",
       [&](Script &s) {
         s.Add(0, kSender, Collect());
         for (uint64_t at = 1; at < 2000; at += 5) s.Add(at, kSender, XNames(kTwo, tag));
         s.Add(2000, kSender, Collect());
         s.Add(2001, kSender, XNames(kTwo, tag));
       },
       [] {
         Lines l{"type 2 @0"};
         for (int i = 0; i < ReceiverCore::kTaskRequests; ++i) l.push_back("type 70 @" + std::to_string(1 + 10 * i));
         l.push_back("type 2 @2000");
         l.push_back("type 70 @2001");
         return l;
       }()},
  };
  for (const Case &c : cases) {
    Script s(fake);
    c.script(s);
    s.Run();
    EXPECT_EQ(Replies(s), c.replies) << c.what;
    for (const Script::Sent &r : s.sent) {
      if (r.bytes[2] != PKT_X_TASK_REQUEST) continue;
      uint32_t asked = 0;
      ASSERT_TRUE(DecodeTaskRequest(Bytes(r.bytes), &asked)) << c.what;
      EXPECT_EQ(asked, tag) << c.what;
      EXPECT_EQ(r.to, (SockAddr{kSender.addr, 27303})) << c.what;
    }
  }
}

// A task that must end as failed ends once: one PKT_FINISH 1 to its sender
// and one WM_TRANS_END with the code, however many packets follow.
TEST_F(ReceiverProtocol, AFailedTaskIsToldOnce) {
  const std::vector<FakeFile> other = {{"\\y", std::string(5 * BLOCK_SIZE + 1, 'Y')}};
  struct Case {
    const char *what;
    std::function<void(Script &)> after_pass;
    std::vector<uintptr_t> ends;
    uint32_t total = 0;  // the task's announced blocks (0: its files' sum)
  } cases[] = {
      {"a repeat of the task",
       [&](Script &s) { s.Add(150, kSender, Task(files, target.dos())); }, {}},
      {"a new task from its sender",
       [&](Script &s) {
         for (int i = 0; i < 3; ++i) s.Add(150, kSender, Task(other, target.dos()));
       },
       {ERR_TASK_REPLACED}},
      {"the task again from another host",
       [&](Script &s) { s.Add(150, kOtherHost, Task(files, target.dos())); },
       {ERR_TASK_REPLACED}},
      // The file's 10 blocks and block 0 of the file not yet seen do not
      // fit into the 10 announced.
      {"a file claiming more than the task announced",
       [&](Script &s) {
         for (int i = 0; i < 3; ++i) s.Add(150, kSender, Block(files, 1, 5, PKT_RESEND));
       },
       {ERR_TASK_MALFORMED}, 10},
      {"no room on the disk", [](Script &) {}, {ERROR_DISK_FULL}, 1u << 30},
  };
  for (const Case &k : cases) {
    Script s(fake);
    // With an announced total, the task names a second file.
    std::vector<FakeFile> announced = files;
    if (k.total != 0) announced.push_back(FakeFile{"\\z", "z"});
    s.Add(0, kSender, Task(announced, target.dos(), k.total));
    if (k.total == 0) s.Add(1, kSender, Block(files, 1, 0));
    k.after_pass(s);
    s.Run();
    EXPECT_EQ(s.Ends(), k.ends) << k.what;
    int failed = 0;
    for (const Script::Sent &r : s.sent)
      if (r.bytes[2] == PKT_FINISH && r.bytes[3] == 1) ++failed;
    EXPECT_EQ(failed, k.ends.empty() ? 0 : 1) << k.what;
  }
}

// Offered ranges, a master asks for everything it lacks in one request,
// asks again from its first lost block when nothing comes (three round
// trips, 10 ms assumed, plus 10 ms), and ends as a classic master does.
TEST_F(ReceiverProtocol, AMasterOfferedRangesAsksForThemAllAndAgainWhenNothingComes) {
  Script s(fake);
  Pass(s, files, {{1, 3}, {1, 4}, {1, 7}});
  s.Add(200, kSender, MasterOffer(1));
  s.Add(250, kSender, Block(files, 1, 3, PKT_RESEND));  // 10 ms after the second request
  s.Add(251, kSender, Block(files, 1, 4, PKT_RESEND));  // 7 is lost
  s.Add(300, kSender, Block(files, 1, 7, PKT_RESEND));
  s.Add(380, kSender, ServerOs());  // the clock runs on to here
  s.Add(390, kSender, MasterOffer(0));
  s.Run();
  // "Nothing missing" is repeated until the release comes, as a classic
  // master repeats it; the release is answered with a few copies, as the
  // receiver cannot answer again once it has ended.
  EXPECT_EQ(Replies(s), (Lines{"ANSWER 3 @100", "RANGES #1 R 1:3+2 1:7+1 @200",
                               "RANGES #2 R 1:3+2 1:7+1 @240", "RANGES #3 R 1:7+1 @291",
                               "ACK 2,0 @300", "ACK 2,0 @335", "ACK 2,0 @370", "FINISH 0 @390",
                               "FINISH 0 @391", "FINISH 0 @392"}));
  EXPECT_EQ(s.client.CoreForTests().ledger().Count(), 0u);
}

// Appointed with a turn token, the master's range requests carry it back;
// a new appointment's token replaces it.
TEST_F(ReceiverProtocol, AMasterEchoesItsAppointmentsTokenInEveryRangeRequest) {
  Script s(fake);
  Pass(s, files, {{1, 3}, {1, 7}});
  s.Add(200, kSender, MasterToken(1, 77));
  s.Add(300, kSender, MasterToken(1, 78));
  s.Run();
  const Lines replies = Replies(s);
  ASSERT_GE(replies.size(), 3u);
  EXPECT_EQ(replies[1], "RANGES #1 R 1:3+1 1:7+1 T77 @200");
  EXPECT_EQ(replies.back().substr(0, replies.back().find(" @")), "RANGES #" +
            std::to_string(replies.size() - 1) + " R 1:3+1 1:7+1 T78");
}

// The next request goes with the first block that arrives, continuing
// after the first; what was lost on the way is asked for again as soon as
// the last block asked for has passed.
TEST_F(ReceiverProtocol, RangeRequestsArePipelinedAndLostBlocksAskedAgainAtOnce) {
  const std::vector<FakeFile> big = {{"\\b.bin", std::string(300 * BLOCK_SIZE, 'b')}};
  std::set<std::pair<uint32_t, uint32_t>> lost;
  for (uint32_t b = 1; b < 300; b += 2) lost.insert({1, b});
  Script s(fake);
  Pass(s, big, lost);
  s.Add(200, kSender, MasterOffer(1));
  uint64_t at = 201;
  for (uint32_t b = 1; b < 300; b += 2)
    if (b != 11) s.Add(at++, kSender, Block(big, 1, b, PKT_RESEND));
  s.Add(at, kSender, Block(big, 1, 11, PKT_RESEND));
  s.Run();
  const Lines replies = Replies(s);
  ASSERT_EQ(replies.size(), 5u) << ::testing::PrintToString(replies);
  EXPECT_EQ(replies[0], "ANSWER 150 @100");
  EXPECT_EQ(replies[1].substr(0, 28), "RANGES #1 R 1:1+1 1:3+1 1:5+");
  EXPECT_NE(replies[1].find(" 1:241+1 @200"), std::string::npos) << replies[1];
  EXPECT_EQ(replies[2].substr(0, 20), "RANGES #2 1:243+1 1:");
  EXPECT_NE(replies[2].find(" 1:299+1 @201"), std::string::npos) << replies[2];
  EXPECT_EQ(replies[3], "RANGES #3 R 1:11+1 @349");
  EXPECT_EQ(replies[4], "ACK 2,0 @350");
}

// A classic PKT_MASTER keeps a receiver that could ask for ranges to the
// classic acknowledgements.
TEST_F(ReceiverProtocol, WithoutTheOfferTheMasterAcknowledgesBlockByBlock) {
  Script s(fake);
  Pass(s, files, {{1, 3}, {1, 7}});
  s.Add(200, kSender, Master(1));
  s.Add(210, kSender, Block(files, 1, 3, PKT_RESEND));
  s.Add(220, kSender, Block(files, 1, 7, PKT_RESEND));
  s.Add(230, kSender, Master(0));
  s.Run();
  EXPECT_EQ(Replies(s), (Lines{"ANSWER 2 @100", "ACK 1,3 @200", "ACK 1,7 @210", "ACK 2,0 @220",
                               "FINISH 0 @230"}));
}

// A parity block of a group, standing in for `block` as the sender's answer
// to a range would.
std::vector<uint8_t> XParity(const std::vector<FakeFile> &files, uint32_t tag, uint32_t file,
                             uint32_t block, uint8_t number) {
  const FakeFile &f = files[file - 1];
  uint32_t first, last;
  ParityGroupOf(block, f.LastBlock(), &first, &last);
  std::vector<uint8_t> b(X_PARITY_PACKET_SIZE);
  uint8_t *body = WriteParityHeader(b.data(), tag, file, block, f.LastBlock(), f.LastLength(), number);
  for (uint32_t i = first; i <= last; ++i) {
    const std::string bytes = f.BlockBytes(i);
    AddToParity(number, i - first, Bytes(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()),
                std::span<uint8_t>(body, BLOCK_SIZE));
  }
  return b;
}

// A master offered parity answers: each parity block that comes stands in
// for one block its group lacks, whichever; once a group lacks nothing
// else, the writer reads its other blocks back and gives the lost ones
// back. A repeated number counts once; a block resent as it is completes
// a group as well.
TEST_F(ReceiverProtocol, ParityGivesBackWhicheverBlocksOfItsGroupWereLost) {
  // Groups of file 1: blocks 1-32, 33-64 and 65-70 (the last one short).
  std::vector<FakeFile> files = {{"\\p.bin", std::string(70 * BLOCK_SIZE + 100, 'x')}};
  for (size_t i = 0; i < files[0].contents.size(); ++i)
    files[0].contents[i] = static_cast<char>((i * 7919) >> 5);
  struct Parity {
    uint32_t block;  // the block it answers
    uint8_t number;
  };
  struct Case {
    const char *what;
    std::vector<Parity> parity;
    std::vector<uint32_t> resent;  // blocks resent as they are, after the parity
    std::string ack;               // when the receiver lacks nothing
  } cases[] = {
      {"parity for every lost block", {{3, 0}, {17, 5}, {40, 0}, {70, 0}}, {0}, "ACK 2,0 @205"},
      {"parity for other blocks of the groups", {{1, 9}, {2, 3}, {33, 1}, {66, 2}}, {0}, "ACK 2,0 @205"},
      // The repeated number leaves block 17 lacking: asked for again with
      // block 0 once the last block asked for (70) has passed.
      {"a number repeated, then a block resent", {{3, 7}, {3, 7}, {40, 0}, {70, 0}}, {17, 0}, "ACK 2,0 @206"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempTarget fresh;
    Script s(fake);
    s.Add(0, kSender, Task(files, fresh.dos()));
    s.Add(0, kSender, XNames(files, TagOf(files, fresh.dos())));
    const uint32_t t = TagOf(files, fresh.dos());
    for (uint32_t b = 0; b < files[0].Blocks(); ++b)
      if (b != 0 && b != 3 && b != 17 && b != 40 && b != 70) s.Add(1, kSender, XBlock(files, t, 1, b));
    s.Add(100, kSender, Finish());
    std::vector<uint8_t> offer(MASTER_WITH_OFFER_SIZE);
    EncodeMasterOffer(offer.data(), 1, CAP_RANGE_REPAIR | CAP_PARITY_REPAIR);
    s.Add(200, kSender, offer);
    uint64_t at = 201;
    if (c.resent.back() == 0) s.Add(at++, kSender, XBlock(files, t, 1, 0, PKT_X_RESEND));
    for (const Parity &p : c.parity) s.Add(at++, kSender, XParity(files, t, 1, p.block, p.number));
    for (uint32_t b : c.resent)
      if (c.resent.back() != 0 || b != 0) s.Add(at++, kSender, XBlock(files, t, 1, b, PKT_X_RESEND));
    s.Add(300, kSender, MasterOffer(0));
    s.Run();
    const Lines replies = Replies(s);
    ASSERT_GE(replies.size(), 4u) << ::testing::PrintToString(replies);
    EXPECT_EQ(replies[0], "ANSWER 5 @100");
    EXPECT_EQ(replies[1], "RANGES #1 R 1:0+1 1:3+1 1:17+1 1:40+1 1:70+1 @200");
    EXPECT_NE(std::find(replies.begin(), replies.end(), c.ack), replies.end())
        << ::testing::PrintToString(replies);
    EXPECT_EQ(replies.back(), "FINISH 0 @302") << ::testing::PrintToString(replies);
    EXPECT_EQ(s.client.CoreForTests().ledger().Count(), 0u);
    EXPECT_EQ(fresh.Read("\\p.bin"), files[0].contents);
  }
}

// Parity that cannot give its group back yet is held, but not without
// bound: past the cap only parity that completes a group is taken. Here
// every group lacks all its blocks and one parity block comes for each.
TEST_F(ReceiverProtocol, HeldParityIsBounded) {
  const uint32_t groups = ParityGroups::kMaxHeldBlocks + 50;
  const std::vector<FakeFile> big = {
      {"\\h.bin", "", (uint64_t{groups} * PARITY_GROUP_BLOCKS + 1) * BLOCK_SIZE}};
  Script s(fake);
  s.Add(0, kSender, Task(big, target.dos()));
  const uint32_t t = TagOf(big, target.dos());
  s.Add(0, kSender, XNames(big, t));
  s.Add(1, kSender, XBlock(big, t, 1, 0));
  s.Add(1, kSender, XBlock(big, t, 1, big[0].LastBlock()));
  s.Add(100, kSender, Finish());
  std::vector<uint8_t> parity(X_PARITY_PACKET_SIZE, 0x5a);
  for (uint32_t g = 0; g < groups; ++g) {
    WriteParityHeader(parity.data(), t, 1, 1 + g * PARITY_GROUP_BLOCKS, big[0].LastBlock(), 0, 0);
    s.Add(200, kSender, parity);
  }
  s.Run();
  const uint32_t lost = groups * PARITY_GROUP_BLOCKS;  // all but the first and the (empty) last
  EXPECT_EQ(s.client.CoreForTests().parity().held(), ParityGroups::kMaxHeldBlocks);
  EXPECT_EQ(s.client.CoreForTests().ledger().Count(), lost - ParityGroups::kMaxHeldBlocks);
}

}  // namespace
}  // namespace brelk::test
