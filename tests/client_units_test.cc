// The receiver's small services on their own: the range ledger and gap
// expansion, the per-file facts of a task, the guard of the target folder,
// name conversion, target resolution and the disk check.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "client/heartbeat_filter.h"
#include "client/lost_block_ledger.h"
#include "client/range_requests.h"
#include "client/multicast_client.h"
#include "client/relative_name.h"
#include "client/task_gate.h"
#include "client/task_names.h"
#include "support/fake_platform.h"
#include "support/temp_target.h"

namespace brelk::test {
namespace {

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

// The ledger's blocks in order, walked through its own operations.
Pairs Walk(const LostBlockLedger &ledger) {
  Pairs out;
  LostBlock b;
  if (!ledger.First(&b)) return out;
  do out.emplace_back(b.file, b.block);
  while (ledger.NextAfter(b.file, b.block, &b));
  return out;
}

TEST(Ledger, FirstLostBlockIsTheSmallestAndTakingWalksThrough) {
  LostBlockLedger ledger;
  for (auto [f, b] : std::vector<std::pair<uint32_t, uint32_t>>{{5, 0}, {2, 7}, {2, 10}, {10, 1}})
    ledger.Add(f, b);
  std::vector<std::pair<uint32_t, uint32_t>> order;
  LostBlock first;
  while (ledger.First(&first)) {
    order.emplace_back(first.file, first.block);
    EXPECT_TRUE(ledger.Take(first.file, first.block));
  }
  EXPECT_EQ(order, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 7}, {2, 10}, {5, 0}, {10, 1}}));
  EXPECT_FALSE(ledger.Take(2, 7));
  EXPECT_EQ(ledger.Count(), 0u);
}

TEST(Ledger, GapExpansion) {
  using V = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    GapRecord gap;
    V expected;
  } cases[] = {
      {{0, 0, 0, 1, 0, 9}, {}},                  // the first block of the task
      {{1, 5, 40, 1, 9, 40}, {{1, 6}, {1, 7}, {1, 8}}},
      {{2, 38, 40, 5, 3, 12}, {{2, 39}, {2, 40}, {3, 0}, {4, 0}, {5, 0}, {5, 1}, {5, 2}}},
      {{3, 0, 0, 2, 5, 9}, {}},                  // new file below the previous one
      {{1, 4, 9, 1, 4, 9}, {}},                  // a repeat
      {{1, 6, 9, 1, 2, 9}, {}},                  // a step back
      {{0, 0, 0, 1, 2, 5}, {{1, 0}, {1, 1}}},    // lost first blocks of the task
      {{0, 0, 0, 3, 0, 5}, {{1, 0}, {2, 0}}},    // files 1 and 2 missed whole
      {{1, 4, 4, 2, 2, 6}, {{2, 0}, {2, 1}}},    // head of a file after a complete one
      {{2, 3, 3, 6, 0, 4}, {{3, 0}, {4, 0}, {5, 0}}},  // whole files missed, new one from 0
  };
  for (const Case &k : cases) {
    LostBlockLedger ledger;
    ledger.AddGap(k.gap);
    EXPECT_EQ(Walk(ledger), k.expected) << k.gap.prev_file << "," << k.gap.prev_block << " -> "
                                        << k.gap.file << "," << k.gap.block;
    EXPECT_EQ(ledger.Count(), k.expected.size());
  }
}

TEST(Ledger, GapsAreRangesWhateverTheirSize) {
  LostBlockLedger ledger;
  // A hole of 300,000 blocks in one file, then 100,000 files missed whole
  // and the head of the next: three ranges.
  ledger.AddGap(GapRecord{1, 0, 300001, 1, 300001, 300001});
  ledger.AddGap(GapRecord{1, 300001, 300001, 100003, 7, 9});
  EXPECT_EQ(ledger.Count(), 300000u + 100002u + 6u);
  EXPECT_EQ(ledger.ranges().Ranges(), (std::vector<LostRange>{{2, 100003, 0, 0},
                                                               {1, 1, 1, 300000},
                                                               {100003, 100003, 1, 6}}));
}

TEST(Ledger, EndOfPassAddsTheTail) {
  FakePlatform fake;
  fake.DropSends(-1);
  CMultiCastClient c(fake);
  // The pass ended after block 10 of file 4 (last block 12), task of 6 files.
  c.CoreForTests().SetLastSeen(4, 10, 12, 6);
  ReceiverActions actions;
  EXPECT_FALSE(c.CoreForTests().AnswerPass(&actions));
  EXPECT_EQ(Walk(c.CoreForTests().ledger()), (Pairs{{4, 11}, {4, 12}, {5, 0}, {6, 0}}));
  // The answer reports them.
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].bytes[2], PKT_ANSWER);
  EXPECT_EQ(ReadU32(&actions[0].bytes[3]), 4u);
}

TEST(Ledger, BlockZeroOfAFileNeverSeenAddsTheRest) {
  FakePlatform fake;
  TempTarget target;
  CMultiCastClient c(fake);
  c.StoreTargetPath(target.dos());
  ASSERT_TRUE(c.FilesForTests().StartTask(5, 20));
  uint8_t field[NAME_FIELD_SIZE] = {};
  const uint32_t length = FillNameField(field, "\\e.bin");
  DataPacket pkt;
  pkt.file = 5;
  pkt.last_block = 3;
  pkt.name = NameField{field, length};
  // (5, 0) was the last entry: taking it leaves the ledger empty.
  LostBlockLedger &ledger = c.CoreForTests().ledger();
  ReceiverActions actions;
  ledger.Add(5, 0);
  ASSERT_TRUE(ledger.Take(5, 0));
  c.CoreForTests().ProcessLostFile(pkt, &actions);
  EXPECT_EQ(Walk(ledger), (Pairs{{5, 1}, {5, 2}, {5, 3}}));
  LostBlock first;
  ASSERT_TRUE(ledger.First(&first));
  EXPECT_EQ(first, (LostBlock{5, 1}));
  // Once a block of the file was taken, its block 0 adds nothing.
  ledger.Clear();
  c.FilesForTests().MarkBlockTaken(5);
  c.CoreForTests().ProcessLostFile(pkt, &actions);
  EXPECT_EQ(ledger.Count(), 0u);
}

TEST(Ledger, ANewTaskStartsEmptyAndWhole) {
  // Gaps go into the ledger the moment they are noticed, so nothing of a
  // task is left to arrive in the next one; starting a task forgets the
  // last one's blocks and its full mark.
  LostBlockLedger ledger(2);
  ledger.AddGap(GapRecord{1, 5, 40, 1, 9, 40});
  ledger.AddGap(GapRecord{1, 20, 40, 1, 30, 40});
  ledger.AddGap(GapRecord{2, 20, 40, 2, 30, 40});
  EXPECT_TRUE(ledger.Full());
  ledger.StartTask();
  EXPECT_FALSE(ledger.Full());
  EXPECT_EQ(ledger.Count(), 0u);
  ledger.AddGap(GapRecord{1, 5, 40, 1, 9, 40});
  EXPECT_EQ(Walk(ledger), (Pairs{{1, 6}, {1, 7}, {1, 8}}));
}

// Which packets a receiver hears before a task, once its sender is pinned,
// and what a second PKT_TASK means while the task runs.
TEST(TaskGate, PinningAndTheRunningTask) {
  const SockAddr sender{0x0A000001, 40000}, same_host{0x0A000001, 40001},
      other{0x0A000002, 40000};
  const uint8_t task_packets[] = {PKT_MASTER, PKT_NOT_MASTER, PKT_RESEND,
                                  PKT_FINISH, PKT_EMPTY_DIR,  PKT_DATA};
  TaskGate gate;
  // Before a task: anyone, but nothing that belongs to a task.
  for (uint8_t t : task_packets) EXPECT_FALSE(gate.Counts(t, sender)) << int{t};
  for (uint8_t t : {PKT_COLLECT, PKT_TASK, PKT_STOP, PKT_SERVER_OS})
    EXPECT_TRUE(gate.Counts(t, other)) << int{t};
  const std::vector<uint8_t> task = {1, 2, 3}, changed = {1, 2, 4};
  EXPECT_EQ(gate.Classify(task, sender), TaskGate::Verdict::kNew);
  gate.Pin(sender);
  gate.Accept(task);
  // Pinned: only the sender's address and port, but a collection or a task
  // from anyone is still heard.
  for (uint8_t t : task_packets) {
    EXPECT_TRUE(gate.Counts(t, sender)) << int{t};
    EXPECT_FALSE(gate.Counts(t, same_host)) << int{t};
    EXPECT_FALSE(gate.Counts(t, other)) << int{t};
  }
  EXPECT_FALSE(gate.Counts(PKT_STOP, other));
  EXPECT_TRUE(gate.Counts(PKT_COLLECT, other));
  EXPECT_TRUE(gate.Counts(PKT_TASK, other));
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    SockAddr from;
    TaskGate::Verdict verdict;
  } cases[] = {
      {"a repeat", task, sender, TaskGate::Verdict::kRepeat},
      {"a new task from its sender", changed, sender, TaskGate::Verdict::kReplacedBySender},
      {"the same task from another port", task, same_host, TaskGate::Verdict::kReplacedByAnother},
      {"the same task from another host", task, other, TaskGate::Verdict::kReplacedByAnother},
      {"a shorter copy", {1, 2}, sender, TaskGate::Verdict::kReplacedBySender},
  };
  for (const Case &k : cases) EXPECT_EQ(gate.Classify(k.bytes, k.from), k.verdict) << k.what;
  // A stopped task can be followed by any new one.
  gate.Stop();
  EXPECT_EQ(gate.Classify(changed, other), TaskGate::Verdict::kNew);
  gate.Reset();
  EXPECT_FALSE(gate.Counts(PKT_DATA, sender));
}

// The range ledger against a plain set of pairs, through random adds of
// ranges, takes, first and next-after, on a small space so that ranges
// meet, merge and split often.
// Only the task's sender's reports count: its address, and the port of its
// first report since the watch started.
TEST(HeartbeatFilter, OnlyTheSendersReportsFromOnePortCount) {
  uint8_t report[REPORT_SIZE + 1] = {};
  const size_t n = EncodeReport(report);
  uint8_t stop[STOP_SIZE];
  EncodeHeader(stop, PKT_STOP);
  const uint32_t sender = 0x0100000A, other = 0x0200000A;
  struct Case {
    const char *what;
    uint32_t addr;
    uint16_t port;
    Bytes d;
    bool counts;
  } cases[] = {
      {"the sender's first report pins its port", sender, 40000, Bytes(report, n), true},
      {"the sender again", sender, 40000, Bytes(report, n), true},
      {"the sender's address, another port", sender, 40001, Bytes(report, n), false},
      {"another host", other, 40000, Bytes(report, n), false},
      {"longer than a report", sender, 40000, Bytes(report, n + 1), false},
      {"cut short", sender, 40000, Bytes(report, n - 1), false},
      {"another type", sender, 40000, Bytes(stop, sizeof stop), false},
  };
  HeartbeatFilter f;
  f.Start(sender);
  for (const Case &c : cases) EXPECT_EQ(f.Counts(c.d, SockAddr{c.addr, c.port}), c.counts) << c.what;
  // A new task pins anew.
  f.Start(sender);
  EXPECT_TRUE(f.Counts(Bytes(report, n), SockAddr{sender, 40001}));
  EXPECT_FALSE(f.Counts(Bytes(report, n), SockAddr{sender, 40000}));
  // Nobody pinned: nothing counts.
  HeartbeatFilter none;
  none.Start(0);
  EXPECT_FALSE(none.Counts(Bytes(report, n), SockAddr{0, 40000}));
}

// The names of a compact task are kept up to their cap, and the store
// never holds more room than the cap (its growth stops there).
TEST(TaskNames, TheStoreStaysWithinItsCap) {
  constexpr uint32_t kFiles = 1u << 20;
  TaskNames names;
  names.StartTask(kFiles);
  std::vector<uint8_t> name(NAME_FIELD_SIZE, 'n');
  name.back() = 0;
  uint32_t kept = 0;
  while (kept < kFiles && names.Keep(kept + 1, name.data(), NAME_FIELD_SIZE)) ++kept;
  EXPECT_EQ(kept, TaskNames::kMaxBytes / NAME_FIELD_SIZE);
  EXPECT_FALSE(names.Keep(kFiles, name.data(), NAME_FIELD_SIZE)) << "past the cap";
  EXPECT_LE(names.MemoryBytes(), TaskNames::kMaxBytes + size_t{kFiles} * 8);
  uint8_t field[NAME_FIELD_SIZE];
  EXPECT_EQ(names.Fill(kept, field), NAME_FIELD_SIZE);
  EXPECT_EQ(names.Fill(kept + 1, field), 0u);
}

TEST(RangeLedger, BehavesAsASetOfPairs) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 40; ++round) {
    RangeLedger ledger;
    std::set<std::pair<uint32_t, uint32_t>> model;
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    for (int step = 0; step < 400; ++step) {
      const uint32_t f = 1 + pick(8), b = pick(12);
      switch (pick(6)) {
        case 0: {
          const uint32_t last = b + pick(6);
          ASSERT_EQ(ledger.AddBlocks(f, b, last), RangeLedger::Result::kOk);
          for (uint32_t x = b; x <= last; ++x) model.emplace(f, x);
          break;
        }
        case 1: {
          const uint32_t last = f + pick(4);
          ASSERT_EQ(ledger.AddFileHeads(f, last), RangeLedger::Result::kOk);
          for (uint32_t x = f; x <= last; ++x) model.emplace(x, 0);
          break;
        }
        case 2:
        case 3: {
          const bool held = model.erase({f, b}) != 0;
          EXPECT_EQ(ledger.TakeBlock(f, b),
                    held ? RangeLedger::Take::kTaken : RangeLedger::Take::kAbsent);
          break;
        }
        case 4: {
          LostBlock next;
          auto it = model.upper_bound({f, b});
          ASSERT_EQ(ledger.NextAfter(f, b, &next), it != model.end());
          if (it != model.end()) {
            EXPECT_EQ(next, (LostBlock{it->first, it->second}));
          }
          break;
        }
        default: {
          LostBlock first;
          ASSERT_EQ(ledger.First(&first), !model.empty());
          if (!model.empty()) {
            EXPECT_EQ(first, (LostBlock{model.begin()->first, model.begin()->second}));
          }
        }
      }
      ASSERT_EQ(ledger.Count(), model.size());
      ASSERT_TRUE(ledger.Consistent());
    }
    std::set<std::pair<uint32_t, uint32_t>> held;
    for (const LostRange &r : ledger.Ranges())
      for (uint32_t f = r.first_file; f <= r.last_file; ++f)
        for (uint32_t b = r.first_block; b <= r.last_block; ++b) held.emplace(f, b);
    EXPECT_EQ(held, model);
  }
}

TEST(RangeLedger, TheCapRefusesWithoutChange) {
  RangeLedger ledger(2);
  ASSERT_EQ(ledger.AddBlocks(1, 1, 10), RangeLedger::Result::kOk);
  ASSERT_EQ(ledger.AddBlocks(3, 1, 10), RangeLedger::Result::kOk);
  // A third range is refused; growing or merging one is not.
  EXPECT_EQ(ledger.AddBlocks(2, 1, 1), RangeLedger::Result::kFull);
  EXPECT_EQ(ledger.AddFileHeads(5, 9), RangeLedger::Result::kFull);
  EXPECT_EQ(ledger.AddBlocks(1, 11, 20), RangeLedger::Result::kOk);
  // Taking an end shrinks a range; taking from the middle would split it.
  EXPECT_EQ(ledger.TakeBlock(1, 1), RangeLedger::Take::kTaken);
  EXPECT_EQ(ledger.TakeBlock(3, 5), RangeLedger::Take::kFull);
  EXPECT_EQ(ledger.Count(), 19u + 10u);
  EXPECT_EQ(ledger.RangeCount(), 2u);
  EXPECT_TRUE(ledger.Consistent());
}

TEST(TaskFiles, FactsAreFixedAtFirstSight) {
  TaskFiles files;
  EXPECT_FALSE(files.StartTask(4, 3));  // more files than blocks
  EXPECT_FALSE(files.StartTask(TaskFiles::kMaxFiles + 1, UINT32_MAX));
  ASSERT_TRUE(files.StartTask(3, 10));
  using V = TaskFiles::Verdict;
  struct Step {
    uint32_t file, last_block;
    uint16_t last_length;
    const char *name;
    V expected;
  } steps[] = {
      {1, 4, 100, "\\a", V::kFirstSight},  // 5 blocks, and 1 each for files 2 and 3
      {1, 4, 100, "\\a", V::kAgrees},
      {1, 5, 100, "\\a", V::kDisagrees},   // another size
      {1, 4, 99, "\\a", V::kDisagrees},
      {1, 4, 100, "\\b", V::kDisagrees},   // another name
      {2, 4, 7, "\\b", V::kOverTotal},     // 5 + 5 + 1 > 10
      {2, 3, 7, "\\b", V::kFirstSight},    // 5 + 4 + 1 = 10
      {3, 1, 7, "\\c", V::kOverTotal},
      {3, 0, 7, "\\c", V::kFirstSight},
  };
  for (const Step &s : steps)
    EXPECT_EQ(files.Admit(s.file, s.last_block, s.last_length, s.name), s.expected)
        << s.file << " " << s.last_block << " " << s.name;
  const char *kept = files.Name(1);
  ASSERT_NE(kept, nullptr);
  EXPECT_STREQ(kept, "\\a");
  EXPECT_EQ(files.FilesSeen(), 3u);
  // A later task keeps the earlier names where they are.
  ASSERT_TRUE(files.StartTask(1, 1));
  EXPECT_EQ(files.Name(1), nullptr);
  EXPECT_STREQ(kept, "\\a");
}

TEST(RelativeName, OnlyNamesBelowTheTargetPass) {
  struct Case {
    const char *name;
    bool safe;
  } cases[] = {
      {"\\a.txt", true},           {"\\sub\\deep\\b", true},  {"\\.\\a", true},
      {"\\a..b", true},            {"\\..\\a", false},        {"\\sub\\..\\..\\x", false},
      {"\\sub\\..", false},        {"\\a/../../b", false},    {"C:\\a", false},
      {"\\a:b", false},            {"a.txt", false},          {"", false},
      {"\\...\\a", false},
  };
  for (const Case &k : cases) EXPECT_EQ(IsSafeRelativeName(k.name), k.safe) << k.name;
}

TEST(ConvertWireName, ReadsTheSendersTextWithinTheField) {
  FakePlatform fake;
  CMultiCastClient c(fake);
  uint8_t field[NAME_FIELD_SIZE];
  std::memset(field, 'x', sizeof field);  // no terminator anywhere
  std::memcpy(field, "\\dir\\name.txt", 13);
  struct Case {
    int server_nt;
    uint32_t length;
    bool terminated;
    std::string expected;
  } cases[] = {
      {1, 14, true, "\\dir\\name.txt"},
      {0, 14, true, "\\dir\\name.txt"},
      {1, 0, true, ""},
      {0, 0, true, ""},
      {1, 5, true, "\\dir\\name."},                  // 2 x length bytes
      {0, 5, true, "\\dir\\"},
      {1, 0xFFFFFFFFu, false, std::string(NAME_FIELD_SIZE, 'x').replace(0, 13, "\\dir\\name.txt")},
      {0, 0xFFFFFFFFu, false, std::string(MAX_PATH, 'x').replace(0, 13, "\\dir\\name.txt")},
  };
  for (const Case &k : cases) {
    field[13] = k.terminated ? 0 : 'x';
    c.SetFamiliesForTests(1, k.server_nt);
    EXPECT_EQ(c.ConvertWireName(NameField{field, k.length}), k.expected)
        << k.server_nt << " " << k.length;
  }
}

constexpr const char *kWinLogon = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon";

TEST(TargetPath, ResolutionAndProfileMapping) {
  struct Case {
    const char *what;
    int32_t folder;
    std::string path;
    std::optional<std::string> account;
    std::string user, domain, computer;
    SpecialFolderStatus status;
    std::string folder_path;
    std::string expected;
  } cases[] = {
      {"literal path unchanged", -1, "D:\\Incoming", "anna", "anna", "PC7", "PC7",
       SpecialFolderStatus::kOk, "", "D:\\Incoming"},
      {"desktop of the logged-on user", 0, "", "anna", "anna", "PC7", "pc7",
       SpecialFolderStatus::kOk, "Z:\\home\\anna\\Desktop", "Z:\\home\\anna\\Desktop"},
      {"service profile mapped", 0, "", "svc", "anna", "PC7", "PC7", SpecialFolderStatus::kOk,
       "C:\\Documents and Settings\\LocalService\\Desktop",
       "C:\\Documents and Settings\\anna\\Desktop"},
      {"suffixed profile replaced whole", 5, "", "bob", "anna", "PC7", "PC7",
       SpecialFolderStatus::kOk, "C:\\Profiles\\bob.WINNT\\Docs", "C:\\Profiles\\anna\\Docs"},
      {"domain appended", 5, "", "bob", "anna", "CORP", "PC7", SpecialFolderStatus::kOk,
       "C:\\Profiles\\bob\\Docs", "C:\\Profiles\\anna.CORP\\Docs"},
      {"root falls back to the common desktop", 0, "", "root", "anna", "PC7", "PC7",
       SpecialFolderStatus::kNoPath, "", "Z:\\home\\anna\\Desktop"},
      {"unknown id keeps the old target", 77, "", "anna", "anna", "PC7", "PC7",
       SpecialFolderStatus::kUnknownId, "", "Z:\\old"},
      {"other id without a path is empty", 5, "", "anna", "anna", "PC7", "PC7",
       SpecialFolderStatus::kNoPath, "", ""},
      {"host's folder kept as it is", 0, "", "root", "anna", "PC7", "PC7",
       SpecialFolderStatus::kHostFolder, "Z:\\srv\\root\\Desktop", "Z:\\srv\\root\\Desktop"},
  };
  for (const Case &k : cases) {
    FakePlatform fake;
    fake.SetAccountName(k.account);
    fake.SetComputerName(k.computer);
    fake.SetSetting(kWinLogon, "AltDefaultUserName", std::nullopt);
    fake.SetSetting(kWinLogon, "DefaultUserName", k.user);
    fake.SetSetting(kWinLogon, "AltDefaultDomainName", std::nullopt);
    fake.SetSetting(kWinLogon, "DefaultDomainName", k.domain);
    fake.SetSpecialFolder(k.folder, k.status, k.folder_path);
    fake.SetSpecialFolder(25, SpecialFolderStatus::kOk, "Z:\\home\\All Users\\Desktop");
    CMultiCastClient c(fake);
    c.SetFamiliesForTests(1, 1);
    c.StoreTargetPath("Z:\\old");
    EXPECT_EQ(c.ResolveTargetPath(k.folder, k.path), 1);
    EXPECT_EQ(c.TargetPath(), k.expected) << k.what;
  }
}

TEST(TargetPath, PatternsAreTriedInOrder) {
  FakePlatform fake;
  fake.SetAccountName("svc");
  fake.SetComputerName("PC7");
  fake.SetSetting(kWinLogon, "AltDefaultUserName", "anna");
  fake.SetSetting(kWinLogon, "AltDefaultDomainName", "PC7");
  CMultiCastClient c(fake);
  c.SetFamiliesForTests(1, 1);
  std::string path = "C:\\Default User\\LocalService\\Default User";
  EXPECT_EQ(c.MapProfileNames(&path), 2);
  EXPECT_EQ(path, "C:\\anna\\LocalService\\anna");
}

TEST(DiskCheck, DriveTypeAndRoom) {
  constexpr uint64_t kNeed = 1096ull * 1000;
  struct Case {
    DriveType type;
    std::optional<uint64_t> free;
    uint64_t needed;
    uint32_t expected;
    bool any_file_system = false;
  } cases[] = {
      {DriveType::kFixed, kNeed, kNeed, 1},
      {DriveType::kFixed, kNeed - 1, kNeed, 0},
      {DriveType::kFixed, std::nullopt, kNeed, 0},
      {DriveType::kRamDisk, 1ull << 40, kNeed, ERR_TARGET_NOT_FIXED},
      {DriveType::kRemote, 1ull << 40, kNeed, ERR_TARGET_NOT_FIXED},
      {DriveType::kRemovable, 1ull << 40, kNeed, ERR_TARGET_NOT_FIXED},
      // Any file system: all but read-only media and no drive, with room.
      {DriveType::kRamDisk, 1ull << 40, kNeed, 1, true},
      {DriveType::kRemote, 1ull << 40, kNeed, 1, true},
      {DriveType::kRemovable, 1ull << 40, kNeed, 1, true},
      {DriveType::kRemote, kNeed - 1, kNeed, 0, true},
      {DriveType::kCdRom, 1ull << 40, kNeed, ERR_TARGET_NOT_FIXED, true},
      {DriveType::kNoRootDir, 1ull << 40, kNeed, ERR_TARGET_NOT_FIXED, true},
      // Needs of 4 GiB and more are compared whole, not cut to 32 bits.
      {DriveType::kFixed, 1ull << 32, (1ull << 32) + 1096, 0},
      {DriveType::kFixed, 5ull << 32, 1096ull * 4000000, 1},
  };
  for (const Case &k : cases) {
    FakePlatform fake;
    fake.SetDriveType(k.type);
    fake.SetFreeBytes(k.free);
    CMultiCastClient c(fake);
    c.SetAnyFileSystem(k.any_file_system);
    c.StoreTargetPath("Z:\\tmp");
    EXPECT_EQ(c.CheckDiskSpace(k.needed), k.expected)
        << static_cast<int>(k.type) << " " << k.needed << " " << k.any_file_system;
  }
}

// A refusal says which check failed, for the host to show.
TEST(DiskCheck, ARefusalNamesItsCause) {
  FakePlatform fake;
  fake.SetDriveType(DriveType::kRamDisk);
  CMultiCastClient c(fake);
  c.StoreTargetPath("Z:\\tmp");
  EXPECT_EQ(c.CheckDiskSpace(1096), ERR_TARGET_NOT_FIXED);
  EXPECT_EQ(fake.DebugTexts(),
            std::vector<std::string>{"\nBrelk-----Cause: target Z:\\tmp: a RAM disk (tmpfs, ramfs), not a fixed local disk\n"});
}

TEST(DiskCheck, TooLittleRoomTexts) {
  FakePlatform fake;
  fake.SetDriveType(DriveType::kFixed);
  fake.SetFreeBytes(100);
  CMultiCastClient c(fake);
  c.StoreTargetPath("Z:\\tmp");
  EXPECT_EQ(c.CheckDiskSpace(1096), 0u);
  EXPECT_EQ(fake.DebugTexts(),
            (std::vector<std::string>{"\n@@ tosize  = 1096, DiskSize = 100 \n",
                                      "\nBrelk-----No free space to write file!\n"}));
}

// The spans a collection asks for, block by block.
Pairs Expand(const BlockSpan *spans, size_t n) {
  Pairs out;
  for (size_t i = 0; i < n; ++i)
    for (uint32_t k = 0; k < spans[i].count; ++k) out.emplace_back(spans[i].file, spans[i].first_block + k);
  return out;
}

TEST(Ledger, CollectGivesTheBlocksFromAPositionInOrderWithinItsLimits) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    LostBlockLedger ledger;
    for (int i = 0; i < 12; ++i) {
      const uint32_t file = 1 + rng() % 6, first = rng() % 30;
      if (rng() % 3 == 0)
        ledger.AddFileHeads(file, file + rng() % 3);
      else
        ledger.AddBlocks(file, first, first + rng() % 6);
    }
    const Pairs all = Walk(ledger);
    const LostBlock from{static_cast<uint32_t>(rng() % 8), static_cast<uint32_t>(rng() % 32)};
    const size_t max_spans = 1 + rng() % 10;
    const uint64_t max_blocks = 1 + rng() % 40;
    BlockSpan spans[10];
    uint64_t blocks = 0;
    const size_t n = ledger.ranges().Collect(from, spans, max_spans, max_blocks, &blocks);
    Pairs after;
    for (const auto &p : all)
      if (p >= std::make_pair(from.file, from.block)) after.push_back(p);
    const Pairs got = Expand(spans, n);
    ASSERT_LE(n, max_spans);
    ASSERT_EQ(got.size(), blocks);
    ASSERT_LE(blocks, max_blocks);
    // A prefix of what lies at or after `from`, cut only by a limit.
    ASSERT_EQ(got, Pairs(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(got.size())));
    EXPECT_TRUE(got.size() == after.size() || n == max_spans || blocks == max_blocks);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_GE(spans[i].count, 1u);
      if (spans[i].first_block == 0) {
        EXPECT_EQ(spans[i].count, 1u) << "a block 0 is a span of its own";
      }
    }
  }
}

TEST(RangeRequests, PipelinedRequestsContinueAndAFullPassAsksAgainFromTheStart) {
  // Every other block of one file is missing: 150 spans, more than one
  // datagram holds.
  LostBlockLedger ledger;
  for (uint32_t b = 1; b < 300; b += 2) ledger.Add(1, b);
  RangeRequests r;
  r.Start();
  uint8_t packet[RANGES_MAX_SIZE];
  const size_t first = r.Build(ledger, true, 0, packet);
  EXPECT_EQ(first, RANGES_HEADER_SIZE + RANGES_MAX_ENTRIES * RANGE_ENTRY_SIZE);
  RangesHeader h;
  ASSERT_TRUE(DecodeRangesHeader(Bytes(packet, first), &h));
  EXPECT_EQ(h.flags, RANGES_RESTART);
  EXPECT_EQ(h.count, RANGES_MAX_ENTRIES);
  EXPECT_EQ(r.Outstanding(), RANGES_MAX_ENTRIES);
  EXPECT_EQ(r.Due(), r.IntervalMs());
  // The rest follows at once, after what was asked.
  ASSERT_TRUE(r.WantsNext());
  const size_t n = r.Build(ledger, false, 1, packet);
  ASSERT_TRUE(DecodeRangesHeader(Bytes(packet, n), &h));
  EXPECT_EQ(h.flags, 0);
  EXPECT_EQ(h.count, 150 - RANGES_MAX_ENTRIES);
  EXPECT_EQ(RangeEntry(Bytes(packet, n), 0), (BlockSpan{1, 243, 1}));
  EXPECT_EQ(r.Outstanding(), 150u);
  // Blocks come in order; block 11 is lost on the way, and passed by the
  // next one.
  for (uint32_t b = 1; b < 300; b += 2) {
    if (b == 11) continue;
    ASSERT_TRUE(ledger.Take(1, b));
    r.Arrived(1, b, 5 + b);
    EXPECT_EQ(r.Outstanding(), 150u - (b + 1) / 2) << b;
    EXPECT_EQ(r.Due(), 5 + b + r.IntervalMs()) << "each block puts the time-out off";
  }
  EXPECT_TRUE(r.Drained());
  EXPECT_EQ(r.Build(ledger, false, 400, packet), 0u) << "nothing after the last asked";
  const size_t again = r.Build(ledger, true, 400, packet);
  ASSERT_TRUE(DecodeRangesHeader(Bytes(packet, again), &h));
  EXPECT_EQ(h.flags, RANGES_RESTART);
  ASSERT_EQ(h.count, 1);
  EXPECT_EQ(RangeEntry(Bytes(packet, again), 0), (BlockSpan{1, 11, 1}));
}

TEST(RangeRequests, ThePipelineHoldsAtMostWhatTheSenderQueues) {
  LostBlockLedger ledger;
  ledger.AddBlocks(2, 1, 100000);
  RangeRequests r;
  r.Start();
  uint8_t packet[RANGES_MAX_SIZE];
  std::vector<BlockSpan> asked;
  while (r.WantsNext()) {
    const size_t n = r.Build(ledger, asked.empty(), 0, packet);
    RangesHeader h;
    ASSERT_TRUE(DecodeRangesHeader(Bytes(packet, n), &h));
    ASSERT_EQ(h.count, 1);
    asked.push_back(RangeEntry(Bytes(packet, n), 0));
  }
  EXPECT_EQ(asked, (std::vector<BlockSpan>{{2, 1, RangeRequests::kMaxRequestBlocks},
                                           {2, 1025, RangeRequests::kMaxRequestBlocks}}));
  EXPECT_EQ(r.Outstanding(), RangeRequests::kMaxOutstanding);
  // Room for the next request once a request's worth has passed.
  r.Arrived(2, 1023, 1);
  EXPECT_FALSE(r.WantsNext());
  r.Arrived(2, 1024, 2);
  EXPECT_TRUE(r.WantsNext());
  const size_t n = r.Build(ledger, false, 2, packet);
  EXPECT_EQ(RangeEntry(Bytes(packet, n), 0), (BlockSpan{2, 2049, RangeRequests::kMaxRequestBlocks}));
}

// The time-out is three round trips plus 10 ms. The round trip is taken on
// the first block after a restart, and kept when a new turn starts.
TEST(RangeRequests, TheTimeOutFollowsTheRoundTripFromItsFirstSample) {
  LostBlockLedger ledger;
  ledger.AddBlocks(1, 0, 99);
  RangeRequests r;
  r.Start();
  uint8_t packet[RANGES_MAX_SIZE];
  EXPECT_EQ(r.IntervalMs(), 3 * 10 + 10u) << "10 ms assumed";
  uint64_t now = 1000;
  uint32_t block = 0;
  const auto turn = [&](uint64_t round_trip) {
    r.Start();
    ASSERT_GT(r.Build(ledger, true, now, packet), 0u);
    r.Arrived(1, block++, now + round_trip);
    r.Arrived(1, block++, now + round_trip + 50);  // not a restart's first: no sample
    now += 1000;
  };
  turn(1);
  EXPECT_EQ(r.IntervalMs(), 3 * 1 + 10u);
  EXPECT_EQ(r.Due(), now - 1000 + 1 + 50 + r.IntervalMs());
  turn(9);  // averaged in: (8 - 1 + 9) / 8 = 2 ms
  EXPECT_EQ(r.IntervalMs(), 3 * 2 + 10u);
  turn(1000);  // a sample is cut at 250 ms: (16 - 2 + 250) / 8 = 33 ms
  EXPECT_EQ(r.IntervalMs(), 3 * 33 + 10u);
}

TEST(RangeRequests, ARequestCoversAtMostItsBlockLimitAndRepeatsAreBounded) {
  LostBlockLedger ledger;
  ledger.AddBlocks(2, 1, 100000);
  RangeRequests r;
  r.Start();
  uint8_t packet[RANGES_MAX_SIZE];
  const size_t n = r.Build(ledger, true, 0, packet);
  RangesHeader h;
  ASSERT_TRUE(DecodeRangesHeader(Bytes(packet, n), &h));
  ASSERT_EQ(h.count, 1);
  EXPECT_EQ(RangeEntry(Bytes(packet, n), 0), (BlockSpan{2, 1, RangeRequests::kMaxRequestBlocks}));
  // With no block ever coming back, the master asks kMaxReasks times, then
  // leaves the decision to the heartbeat watch.
  int asked = 0;
  while (r.Due() != RangeRequests::kNever && asked <= RangeRequests::kMaxReasks) {
    if (!r.Reask()) break;
    ++asked;
    r.Build(ledger, true, r.Due(), packet);
  }
  EXPECT_EQ(asked, RangeRequests::kMaxReasks);
  EXPECT_EQ(r.Due(), RangeRequests::kNever);
}

}  // namespace
}  // namespace brelk::test
