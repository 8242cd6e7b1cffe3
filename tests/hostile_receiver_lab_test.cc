// A hostile host on the lab segment against the real `brelk receive`, at its
// defaults (--dir) and with a mapped drive: targets outside the folder, links
// planted inside it, a forged huge task, a task replaced mid-way, names that
// collide, a heartbeat from a host other than the sender or forged from the
// sender's address, and a receiver that takes back a failure it reported to
// a real `brelk send`. The peers are tests/programs/scripted_sender.cc and
// hostile_peer.cc. Every row checks what lands on disk,
// the code the program reports and its exit status.
//
// The rows of one test suite share a lab of four hosts; every row has its
// own data port, and the processes of a row are killed when it ends, so one
// row cannot feed another.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brelk.h"
#include "protocol/packets.h"
#include "support/e2e_brelk.h"
#include "support/e2e_tree.h"

namespace brelk::test {
namespace {

namespace fs = std::filesystem;

// Receiver memory must stay below this under any stream (SECURITY.md). The
// bound is the shipped program's: a sanitized build keeps shadow memory and
// freed blocks of its own (ASan's quarantine alone holds up to 256 MiB, and
// TSan's shadow is several times the heap), so there only a gross excess,
// such as a ledger entry per forged block, is caught.
#if defined(__SANITIZE_THREAD__)
constexpr int64_t kRssBoundKb = 8 * 300 * 1024;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int64_t kRssBoundKb = 4 * 300 * 1024;
#else
constexpr int64_t kRssBoundKb = 300 * 1024;
#endif

// Lab hosts.
constexpr int kRealSender = 0;
constexpr int kReceiver = 1;
constexpr int kPeer = 2;   // the scripted sender (or scripted receiver)
constexpr int kOther = 3;  // another host on the segment

// The bytes scripted_sender sends for a file of size bytes.
std::string SentBytes(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('A' + i % 26);
  return s;
}

std::string ReadFile(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path &p, const std::string &text) {
  std::ofstream(p, std::ios::binary) << text;
}

bool IsEmptyDir(const fs::path &p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && fs::is_empty(p, ec);
}

// Peak resident size (VmHWM) of a running process in kB; -1 when unreadable.
int64_t PeakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// How one receiver ended.
struct Ending {
  bool ended = false;  // false: still running at the time-out (then killed)
  int status = -1;     // exit status
  std::optional<int64_t> code;      // the "end" event's code
  std::optional<int64_t> reported;  // the "summary" event's exit
  int64_t peak_kb = -1;             // the last VmHWM read while it ran
  int64_t ms = 0;                   // how long the wait took
  std::string output;
};

std::string Describe(const Ending &e) {
  std::ostringstream s;
  s << (e.ended ? "ended with status " + std::to_string(e.status) : std::string("still running"))
    << " after " << e.ms << " ms, code " << (e.code ? std::to_string(*e.code) : "none")
    << ", peak " << e.peak_kb << " kB; output:\n"
    << e.output;
  return s.str();
}

// Waits for p to end, reading its peak memory meanwhile; kills it after
// timeout_ms.
Ending AwaitEnd(LabProcess &p, int timeout_ms) {
  Ending e;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const int64_t peak = PeakRssKb(p.pid());
    if (peak > 0) e.peak_kb = peak;
    if (p.Wait(20, &e.status)) {
      e.ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeout_ms)) {
      p.Kill(SIGKILL);
      p.Wait(-1);
      break;
    }
  }
  e.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
             .count();
  e.output = p.Output();
  const auto end = JsonEvents(e.output, "end");
  if (!end.empty()) e.code = JsonInt(end.back(), "code");
  const auto summary = JsonEvents(e.output, "summary");
  if (!summary.empty()) e.reported = JsonInt(summary.back(), "exit");
  return e;
}

// Where one row works: the receive folder and a folder outside it.
struct Paths {
  fs::path dir;
  fs::path out;
  std::string escape;  // a name at the root of the file system, unique to this run
};

class HostileReceiverLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lab_ = new BrelkLab(4, 64 * 1024); }
  static void TearDownTestSuite() {
    delete lab_;  // every process killed, every namespace removed
    lab_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(lab_ != nullptr && lab_->ok()); }
  void TearDown() override {
    for (auto &p : spawned_) {
      if (p->Running()) p->Kill(SIGKILL);
      p->Wait(-1);
    }
  }

  static std::string Peer() { return Lab::ProgramPath("scripted_sender"); }

  // A fresh receive folder and outside folder for a row.
  Paths MakePaths(const std::string &row) {
    const fs::path base = fs::path(lab_->source()).parent_path().parent_path() / "hostile" / row;
    Paths p{base / "dir", base / "out", "brelk-escape-" + std::to_string(getpid()) + "-" + row};
    fs::create_directories(p.dir);
    fs::create_directories(p.out);
    return p;
  }

  std::shared_ptr<LabProcess> Spawn(int host, const std::vector<std::string> &argv) {
    auto p = lab_->lab().Spawn(host, argv);
    if (p) spawned_.push_back(p);
    return p;
  }

  // brelk receive --once on the receiver host; nullptr (with a failure)
  // when it does not listen.
  std::shared_ptr<LabProcess> StartReceiver(int port, const std::vector<std::string> &options) {
    std::vector<std::string> argv = {lab_->program(), "receive", "--json", "--once", "--port",
                                     std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    auto p = Spawn(kReceiver, argv);
    if (!p) {
      ADD_FAILURE() << "cannot start brelk receive";
      return nullptr;
    }
    if (!p->WaitForOutput("{\"event\":\"listening\"", ScaledMs(10000))) {
      p->Wait(ScaledMs(1000));
      ADD_FAILURE() << "brelk receive did not listen:\n" << p->Output();
      return nullptr;
    }
    return p;
  }

  std::shared_ptr<LabProcess> StartPeer(int host, std::vector<std::string> args) {
    args.insert(args.begin(), Peer());
    auto p = Spawn(host, args);
    if (!p) ADD_FAILURE() << "cannot start scripted_sender";
    return p;
  }

  static BrelkLab *lab_;
  std::vector<std::shared_ptr<LabProcess>> spawned_;
};

BrelkLab *HostileReceiverLab::lab_ = nullptr;

// ---- rows of one scripted task (or two) against one receiver ----

struct Row {
  std::string name;
  bool defaults;  // --dir DIR (no drive mapped by hand); else --drive Z=DIR
  std::function<void(const Paths &)> plant;
  // Arguments of `scripted_sender task PORT ...` from the peer host, and of a
  // second task from another host (empty: none); "$ESCAPE" stands for
  // Paths::escape.
  std::vector<std::string> task;
  std::vector<std::string> other_task;
  std::set<int64_t> codes;
  std::set<int> exits;
  // What must hold on disk; "" when it does.
  std::function<std::string(const Paths &)> disk;
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class HostileReceiverRow : public HostileReceiverLab,
                           public ::testing::WithParamInterface<std::pair<int, Row>> {};

std::string RegularWithSentBytes(const fs::path &p, size_t size) {
  if (!fs::is_regular_file(fs::symlink_status(p))) return p.string() + " is not a regular file";
  if (ReadFile(p) != SentBytes(size)) return p.string() + " does not hold the sent bytes";
  return "";
}

const std::string kVictim = "original contents\n";

std::vector<std::pair<int, Row>> Rows() {
  std::vector<Row> rows = {
      {"DefaultsKeepAnOutsideTargetInside", true, nullptr,
       {"Z:\\$ESCAPE", "\\x.txt=3000"}, {}, {0}, {0},
       [](const Paths &p) -> std::string {
         std::error_code ec;
         if (fs::exists(fs::path("/") / p.escape, ec)) {
           fs::remove_all(fs::path("/") / p.escape, ec);
           return "the task wrote to /" + p.escape;
         }
         return RegularWithSentBytes(p.dir / p.escape / "x.txt", 3000);
       }},
      {"DefaultsRefuseAnUnmappedDrive", true, nullptr, {"C:\\x", "\\x.txt=3000"}, {}, {1002}, {10},
       [](const Paths &p) -> std::string {
         return IsEmptyDir(p.dir) ? "" : "something was created in the receive folder";
       }},
      {"LinkToAFileOutside", false,
       [](const Paths &p) {
         fs::create_directories(p.dir / "t");
         WriteFile(p.out / "victim.txt", kVictim);
         fs::create_symlink(p.out / "victim.txt", p.dir / "t" / "f.txt");
       },
       {"Z:\\t", "\\f.txt=3000"}, {}, {0}, {0},
       [](const Paths &p) -> std::string {
         if (ReadFile(p.out / "victim.txt") != kVictim) return "the file outside was changed";
         return RegularWithSentBytes(p.dir / "t" / "f.txt", 3000);
       }},
      {"LinkToAMissingFileOutside", false,
       [](const Paths &p) {
         fs::create_directories(p.dir / "t");
         fs::create_symlink(p.out / "missing.txt", p.dir / "t" / "f.txt");
       },
       {"Z:\\t", "\\f.txt=3000"}, {}, {0}, {0},
       [](const Paths &p) -> std::string {
         if (fs::exists(fs::symlink_status(p.out / "missing.txt")))
           return "a file was created outside";
         return RegularWithSentBytes(p.dir / "t" / "f.txt", 3000);
       }},
      {"LinkToADirectoryOutside", false,
       [](const Paths &p) {
         fs::create_directories(p.dir / "t");
         fs::create_directories(p.out / "d");
         fs::create_directory_symlink(p.out / "d", p.dir / "t" / "sub");
       },
       {"Z:\\t", "\\sub\\f.txt=3000"}, {}, {ERR_TARGET_FILE_OPEN}, {9},
       [](const Paths &p) -> std::string {
         return IsEmptyDir(p.out / "d") ? "" : "something was written outside";
       }},
      {"TargetFolderIsALinkOutside", false,
       [](const Paths &p) {
         fs::create_directories(p.out / "d");
         fs::create_directory_symlink(p.out / "d", p.dir / "t");
       },
       {"Z:\\t", "\\f.txt=3000"}, {}, {ERR_TARGET_FILE_OPEN, ERR_TARGET_NOT_FIXED}, {9, 10},
       [](const Paths &p) -> std::string {
         return IsEmptyDir(p.out / "d") ? "" : "something was written outside";
       }},
      // Task A is one file of 10 blocks; 6 of them arrive, then another host
      // announces task B.
      {"TaskReplacedMidway", false, nullptr,
       {"Z:\\a", "--blocks", "6", "--linger", "5000", "\\a.bin=10364"},
       {"Z:\\b", "--delay", "1500", "\\b.txt=2000"}, {ERR_TASK_REPLACED}, {9},
       [](const Paths &p) -> std::string {
         return fs::exists(fs::symlink_status(p.dir / "a" / "a.bin"))
                    ? "task A's file exists under its final name"
                    : "";
       }},
      {"CollidingNames", false, nullptr,
       {"Z:\\c", "\\a.txt=1500", "\\a?.txt=2500", "\\<b>.txt=3500", "\\b.txt=4500"}, {},
       {ERR_TARGET_FILE_OPEN}, {9},
       [](const Paths &p) -> std::string {
         for (const char *name : {"a.txt", "b.txt"}) {
           if (fs::exists(fs::symlink_status(p.dir / "c" / name)))
             return std::string(name) + " exists";
         }
         return "";
       }},
  };
  std::vector<std::pair<int, Row>> indexed;
  for (size_t i = 0; i < rows.size(); ++i) indexed.emplace_back(static_cast<int>(i), rows[i]);
  return indexed;
}

std::vector<std::string> WithEscape(std::vector<std::string> args, const std::string &escape) {
  for (std::string &a : args) {
    const size_t at = a.find("$ESCAPE");
    if (at != std::string::npos) a.replace(at, 7, escape);
  }
  return args;
}

TEST_P(HostileReceiverRow, DiskCodeAndExitStatus) {
  const auto &[index, row] = GetParam();
  const int port = 27100 + 10 * index;
  const Paths paths = MakePaths(row.name);
  if (row.plant) row.plant(paths);
  auto rx = StartReceiver(port, row.defaults ? std::vector<std::string>{"--dir", paths.dir.string()}
                                             : std::vector<std::string>{
                                                   "--drive", "Z=" + paths.dir.string()});
  ASSERT_TRUE(rx);
  std::vector<std::string> task = {"task", std::to_string(port)};
  for (const std::string &a : WithEscape(row.task, paths.escape)) task.push_back(a);
  ASSERT_TRUE(StartPeer(kPeer, task));
  if (!row.other_task.empty()) {
    std::vector<std::string> other = {"task", std::to_string(port)};
    for (const std::string &a : row.other_task) other.push_back(a);
    ASSERT_TRUE(StartPeer(kOther, other));
  }

  const Ending e = AwaitEnd(*rx, ScaledMs(20000));
  ASSERT_TRUE(e.ended) << Describe(e);
  EXPECT_TRUE(e.code && row.codes.count(*e.code) == 1) << "unexpected end code; " << Describe(e);
  EXPECT_EQ(row.exits.count(e.status), 1u) << "unexpected exit status " << e.status;
  EXPECT_EQ(e.reported, e.status) << "the summary reports another exit status";
  EXPECT_EQ(row.disk(paths), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileReceiverRow, ::testing::ValuesIn(Rows()),
                         [](const auto &info) { return info.param.second.name; });

// ---- rows with their own course ----

// The pinned sender goes silent after a few blocks; another host keeps
// multicasting heartbeats. They are not the sender's: the sender is lost.
TEST_F(HostileReceiverLab, HeartbeatFromAnotherHostDoesNotKeepALostSenderAlive) {
  const int port = 27300;
  const Paths paths = MakePaths("heartbeat");
  auto rx = StartReceiver(port, {"--drive", "Z=" + paths.dir.string()});
  ASSERT_TRUE(rx);
  auto stray = StartPeer(kOther, {"report", std::to_string(ScaledMs(40000))});
  ASSERT_TRUE(stray && stray->WaitForOutput("reporting", ScaledMs(5000)));
  ASSERT_TRUE(StartPeer(kPeer, {"task", std::to_string(port), "Z:\\h", "--blocks", "3", "--silent",
                                "--linger", "0", "\\h.bin=10364"}));

  const Ending e = AwaitEnd(*rx, ScaledMs(30000));
  ASSERT_TRUE(e.ended) << Describe(e);
  EXPECT_EQ(e.code, ERR_SERVER_LOST) << Describe(e);
  EXPECT_EQ(e.status, 11);
  EXPECT_LT(e.ms, ScaledMs(25000));
  EXPECT_TRUE(stray->Running()) << "the stray heartbeats stopped before the end";
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths.dir / "h" / "h.bin")))
      << "an incomplete file exists under its final name";
}

// The pinned sender goes silent after a few blocks; another host forges its
// heartbeat, from the sender's own address but not from the port its
// reports came from. That is not the sender: the sender is lost.
TEST_F(HostileReceiverLab, AHeartbeatForgedFromTheSendersAddressDoesNotKeepALostSenderAlive) {
  const int port = 27330;
  const Paths paths = MakePaths("forged-heartbeat");
  auto rx = StartReceiver(port, {"--drive", "Z=" + paths.dir.string()});
  ASSERT_TRUE(rx);
  ASSERT_TRUE(StartPeer(kPeer, {"task", std::to_string(port), "Z:\\h", "--blocks", "3", "--silent",
                                "--linger", "0", "\\h.bin=10364"}));
  // The sender's first heartbeats reach the receiver before the forgery
  // starts (they go every second from the start).
  ASSERT_TRUE(rx->WaitForOutput("{\"event\":\"begin\"", ScaledMs(5000))) << rx->Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto forger = Spawn(kOther, {Lab::ProgramPath("hostile_peer"), "spoof", lab_->lab().host(kPeer).address(),
                               "40000", REPORT_GROUP, std::to_string(REPORT_PORT), "report", "80", "500"});
  ASSERT_TRUE(forger && forger->WaitForOutput("spoofing", ScaledMs(5000))) << (forger ? forger->Output() : "");

  const Ending e = AwaitEnd(*rx, ScaledMs(35000));
  ASSERT_TRUE(e.ended) << Describe(e);
  EXPECT_EQ(e.code, ERR_SERVER_LOST) << Describe(e);
  EXPECT_EQ(e.status, 11);
  EXPECT_TRUE(forger->Running()) << "the forged heartbeats stopped before the end:\n" << forger->Output();
}

// One forged task of 200,000 blocks in 20 files, each file claiming all
// 200,000 blocks, the way a flood of resends would make a receiver expand it.
TEST_F(HostileReceiverLab, ForgedHugeTaskIsRefusedWithinTheMemoryBound) {
  const int port = 27310;
  const Paths paths = MakePaths("huge");
  auto rx = StartReceiver(port, {"--drive", "Z=" + paths.dir.string()});
  ASSERT_TRUE(rx);
  ASSERT_TRUE(StartPeer(kPeer, {"huge", std::to_string(port), "Z:\\huge", "20", "200000",
                                std::to_string(ScaledMs(10000))}));

  const Ending e = AwaitEnd(*rx, ScaledMs(35000));
  RecordProperty("peak_rss_kb", std::to_string(e.peak_kb));
  ASSERT_TRUE(e.ended) << Describe(e);
  EXPECT_EQ(e.code, ERR_TASK_MALFORMED) << Describe(e);
  EXPECT_EQ(e.status, 9);
  EXPECT_GT(e.peak_kb, 0);
  EXPECT_LT(e.peak_kb, kRssBoundKb) << "peak resident size in kB";
  std::vector<std::string> kept;
  for (int f = 1; f <= 20; ++f) {
    const fs::path file = paths.dir / "huge" / ("huge" + std::to_string(f) + ".bin");
    if (fs::exists(fs::symlink_status(file))) kept.push_back(file.filename().string());
  }
  EXPECT_EQ(kept, std::vector<std::string>{}) << "files of the refused task";
}

// 200,000 distinct long names, one per file of a task of 200,000 one-block
// files: what the receiver keeps per name stays within the bound.
TEST_F(HostileReceiverLab, ManyNamesStayWithinTheMemoryBound) {
  const int port = 27320;
  const Paths paths = MakePaths("names");
  auto rx = StartReceiver(port, {"--drive", "Z=" + paths.dir.string()});
  ASSERT_TRUE(rx);
  // Paced to what a sanitized receiver keeps up with (it drops names it
  // has no time for, and the bound needs most of them to mean something).
  const int per_ms = std::max(4, 32 * 1000 / ScaledMs(1000));
  auto peer = StartPeer(kPeer, {"names", std::to_string(port), "Z:\\n", "200000",
                                std::to_string(ScaledMs(2000)), std::to_string(per_ms)});
  ASSERT_TRUE(peer);
  int64_t peak = -1;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(90000));
  while (!peer->Wait(50) && std::chrono::steady_clock::now() < deadline) {
    if (const int64_t kb = PeakRssKb(rx->pid()); kb > 0) peak = kb;
  }
  ASSERT_FALSE(peer->Running()) << peer->Output();
  if (const int64_t kb = PeakRssKb(rx->pid()); kb > 0) peak = kb;
  ASSERT_TRUE(rx->Running()) << rx->Output();
  // Stopping removes every temporary file the task made (over 100,000
  // here), a few seconds on a busy machine.
  rx->Kill(SIGTERM);
  const Ending e = AwaitEnd(*rx, ScaledMs(30000));
  peak = std::max(peak, e.peak_kb);
  ASSERT_TRUE(e.ended) << Describe(e);
  EXPECT_EQ(e.status, 7) << "interrupted during the task; " << Describe(e);
  // Most names must have reached the receiver, or the bound proves nothing.
  const auto progress = JsonEvents(e.output, "progress");
  ASSERT_FALSE(progress.empty()) << Describe(e);
  const int64_t taken = JsonInt(progress.back(), "blocks").value_or(0);
  RecordProperty("names_taken", std::to_string(taken));
  EXPECT_GE(taken, 100000) << progress.back();
  RecordProperty("peak_rss_kb", std::to_string(peak));
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kRssBoundKb) << "peak " << peak << " kB";
}

// ---- the sender's side: a receiver's failure is never taken back ----

class ReceiverTakesBackAFailure : public HostileReceiverLab,
                                  public ::testing::WithParamInterface<const char *> {};

TEST_P(ReceiverTakesBackAFailure, SenderStillListsItAsFailed) {
  const std::string mode = GetParam();
  const int port = mode == "pass" ? 27330 : 27340;
  const Paths paths = MakePaths("sender-" + mode);
  auto rx = StartReceiver(port, {"--drive", "Z=" + paths.dir.string()});
  ASSERT_TRUE(rx);
  auto liar =
      StartPeer(kPeer, {"receiver", std::to_string(port), mode, std::to_string(ScaledMs(40000))});
  ASSERT_TRUE(liar && liar->WaitForOutput("listening", ScaledMs(5000)));
  auto tx = lab_->StartSender(kRealSender, 2, {"--port", std::to_string(port)});
  ASSERT_TRUE(tx);
  spawned_.push_back(tx);

  int status = -1;
  ASSERT_TRUE(tx->Wait(ScaledMs(60000), &status)) << tx->Output();
  EXPECT_EQ(status, 4) << tx->Output() << "scripted receiver:\n" << liar->Output();
  const auto summary = JsonEvents(tx->Output(), "summary");
  ASSERT_EQ(summary.size(), 1u) << tx->Output();
  EXPECT_NE(summary[0].find("{\"address\":\"" + lab_->lab().host(kPeer).address() +
                            "\",\"code\":112"),
            std::string::npos)
      << summary[0];
  EXPECT_EQ(JsonInt(summary[0], "exit"), 4);
  EXPECT_NE(liar->Output().find("finish 0"), std::string::npos)
      << "the scripted receiver never took its failure back:\n"
      << liar->Output();

  const Ending e = AwaitEnd(*rx, ScaledMs(20000));
  ASSERT_TRUE(e.ended) << Describe(e);
  EXPECT_EQ(e.status, 0) << Describe(e);
  EXPECT_EQ(DescribeTreeDifference(lab_->source(), (paths.dir / "in" / "sample").string()), "");
}

INSTANTIATE_TEST_SUITE_P(Moments, ReceiverTakesBackAFailure, ::testing::Values("pass", "master"));

}  // namespace
}  // namespace brelk::test
