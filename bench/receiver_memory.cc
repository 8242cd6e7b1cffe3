// receiver_memory: what a receiver's structures hold under hostile streams of
// datagrams, measured without a network. Not a test: run it by hand
// (build/tests/receiver_memory) and compare its figures with the bound in
// SECURITY.md.
//
// Each scenario runs in a child process of its own (so that no scenario
// inherits another's freed memory) on a platform that feeds the receive loop
// generated datagrams from one sender, counts what the receiver sends and
// writes nothing. No write thread runs: queued blocks either stay (the queue
// fills to its cap, the worst case for memory) or are dropped before each
// datagram (so that every block counts as received).
//
// Scenarios:
//   forged-task   one PKT_TASK of 200,000 blocks in 20 files, each file
//                 claiming every block, 200,000 distinct names, then 19 rounds
//                 of forged PKT_RESENDs of every block;
//   names         a task of 20 files of 10,000 blocks whose every block names
//                 its file differently (200,000 names), 19 resend rounds;
//   queue         one file of 100,000 blocks, the queue never drained;
//   ledger-cap    the most files a task may have (2^20), three lost ranges
//                 per file, until the ledger's range cap ends the task;
//   names-cap     2^20 files under 500-character names, until the name store
//                 is full and ends the task;
//   combined      a compact task of 2^20 files: PKT_X_NAMES with a 44-byte
//                 name for every file (the wire names' store and its slots
//                 nearly full), then the ledger-cap pattern of blocks as
//                 PKT_X_DATA (each file's name kept once more, its facts,
//                 three lost ranges per file) until the ledger's cap ends
//                 the task: the stores that one stream can fill together;
//   hole          one file of 300,001 blocks of which only the first and the
//                 last arrive, then PKT_FINISH: how long until PKT_ANSWER.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "brelk.h"
#include "client/multicast_client.h"
#include "platform/forwarding_platform.h"
#include "protocol/compact_packets.h"
#include "protocol/packets.h"

namespace {

using brelk::Bytes;
using brelk::SockAddr;

// The current and peak resident set, in KiB.
void Rss(long *now_kib, long *peak_kib) {
  std::ifstream in("/proc/self/status");
  std::string key;
  *now_kib = *peak_kib = 0;
  while (in >> key) {
    if (key == "VmRSS:") in >> *now_kib;
    if (key == "VmHWM:") in >> *peak_kib;
  }
}

// Fills buf with the next datagram; 0 at the end of the stream.
using Stream = std::function<size_t(uint8_t *buf)>;

class BenchPlatform : public brelk::ForwardingPlatform {
 public:
  BenchPlatform() : ForwardingPlatform(brelk::PosixPlatform()) {}
  Stream stream;
  std::function<void()> on_end;
  SockAddr sender{brelk::ParseIpv4("10.1.1.1"), 40000};
  uint64_t sent = 0;
  uintptr_t end_code = 0;
  bool ended = false;
  uint64_t datagrams = 0;
  CMultiCastClient *drain = nullptr;
  // When the stream handed out a PKT_FINISH and when PKT_ANSWER left.
  std::chrono::steady_clock::time_point finish_at, answer_at;
  uint32_t answer_count = 0;

  bool SocketStartup() override { return true; }
  void SocketCleanup() override {}
  brelk::Socket OpenUdpSocket() override { return ++last_socket_; }
  bool SetReuseAddress(brelk::Socket) override { return true; }
  bool SetReceiveBuffer(brelk::Socket, int) override { return true; }
  bool Bind(brelk::Socket, const SockAddr &) override { return true; }
  bool SetMulticastInterface(brelk::Socket, uint32_t) override { return true; }
  bool JoinGroup(brelk::Socket, uint32_t, uint32_t) override { return true; }
  bool LeaveGroup(brelk::Socket, uint32_t, uint32_t) override { return true; }
  bool SetMulticastTtl(brelk::Socket, int) override { return true; }
  bool SetNonBlocking(brelk::Socket) override { return true; }
  void CloseSocket(brelk::Socket) override {}
  bool SendTo(brelk::Socket, const void *data, size_t n, const SockAddr &) override {
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (n >= brelk::ANSWER_SIZE && bytes[2] == brelk::PKT_ANSWER) {
      answer_at = std::chrono::steady_clock::now();
      answer_count = brelk::ReadU32(bytes + 3);
    }
    ++sent;
    return true;
  }
  bool WaitReadable(brelk::Socket, uint32_t) override { return true; }
  // The report socket: the sender's heartbeat, one per look.
  int ReceiveFrom(brelk::Socket, void *buf, size_t cap, SockAddr *from) override {
    report_ready_ = !report_ready_;
    if (!report_ready_ || cap < brelk::REPORT_SIZE) return -1;
    *from = SockAddr{sender.addr, 28000};
    return static_cast<int>(brelk::EncodeReport(static_cast<uint8_t *>(buf)));
  }
  int ReceiveBatch(brelk::Socket, uint8_t *buffers, size_t, size_t, int *sizes,
                   SockAddr *from) override {
    if (drain != nullptr) drain->WriteQueueForTests().Clear();
    const size_t n = stream ? stream(buffers) : 0;
    if (n == 0) {
      if (on_end) on_end();
      return -1;
    }
    ++datagrams;
    if (n >= 3 && buffers[2] == brelk::PKT_FINISH) finish_at = std::chrono::steady_clock::now();
    sizes[0] = static_cast<int>(n);
    from[0] = sender;
    return 1;
  }
  std::unique_ptr<brelk::File> OpenFile(const std::string &, brelk::FileMode) override {
    return nullptr;
  }
  bool CreateDirectory(const std::string &) override { return false; }
  brelk::PathKind QueryPath(const std::string &) override { return brelk::PathKind::kMissing; }
  brelk::DriveType GetDriveType(const std::string &) override { return brelk::DriveType::kFixed; }
  bool GetFreeBytes(const std::string &, uint64_t *free_bytes) override {
    *free_bytes = uint64_t{1} << 50;
    return true;
  }
  void DebugOutput(const char *) override {}
  bool PostMessage(HWND, uint32_t message, uintptr_t wparam, intptr_t) override {
    if (message == WM_TRANS_END && !ended) {
      ended = true;
      end_code = wparam;
    }
    return true;
  }

 private:
  brelk::Socket last_socket_ = 100;
  bool report_ready_ = false;
};

size_t Task(uint8_t *buf, uint32_t total_blocks, uint32_t file_count) {
  uint8_t path[brelk::NAME_FIELD_SIZE] = {};
  const uint32_t len = brelk::FillNameField(path, "C:\\bench");
  return brelk::EncodeTask(buf, total_blocks, file_count, -1, path, len);
}

size_t Data(uint8_t *buf, uint8_t type, uint32_t file, uint32_t block, uint32_t last_block,
            const std::string &name) {
  static uint8_t payload[brelk::BLOCK_SIZE];
  uint8_t field[brelk::NAME_FIELD_SIZE] = {};
  const uint32_t len = brelk::FillNameField(field, name);
  return brelk::EncodeData(buf, type, file, block, last_block, 1, 1, field, len,
                           Bytes(payload, block == last_block ? 1 : brelk::BLOCK_SIZE));
}

std::string Name(uint64_t i) {
  char text[64];
  std::snprintf(text, sizeof text, "\\forged\\name-%012" PRIu64 "-padding", i);
  return text;
}

// The forged stream of the first two scenarios: 200,000 blocks with their own
// names, then 19 rounds of resends. claim_all: every block says its file has
// all 200,000 blocks.
Stream Forged(bool claim_all) {
  constexpr uint64_t kBlocks = 200000, kFiles = 20, kPerFile = kBlocks / kFiles;
  uint64_t i = 0;
  return [=](uint8_t *buf) mutable -> size_t {
    const uint64_t n = i++;
    if (n == 0) return Task(buf, kBlocks, kFiles);
    const uint64_t k = (n - 1) % kBlocks, round = (n - 1) / kBlocks;
    if (round >= 20) return 0;
    const uint8_t type = round == 0 ? brelk::PKT_DATA : brelk::PKT_RESEND;
    const uint32_t file = static_cast<uint32_t>(claim_all ? k % kFiles + 1 : k / kPerFile + 1);
    const uint32_t block = static_cast<uint32_t>(claim_all ? k : k % kPerFile);
    const uint32_t last = static_cast<uint32_t>(claim_all ? kBlocks - 1 : kPerFile - 1);
    return Data(buf, type, file, block, last, Name(k));
  };
}

// The blocks that leave lost ranges that never merge, file by file: odd
// files arrive as blocks 0, 2 and 4 of 0-5, even files as blocks 1 and 3.
// False after the last file.
bool NextLedgerCapBlock(uint32_t files, uint32_t *file, uint32_t *step, uint32_t *block) {
  if (*file == 0 || *step == (*file % 2 == 1 ? 3u : 2u)) {
    ++*file;
    *step = 0;
  }
  if (*file > files) return false;
  *block = 2 * *step + (*file % 2 == 1 ? 0 : 1);
  ++*step;
  return true;
}

// The most files a task may have, three lost ranges each.
Stream LedgerCap() {
  const uint32_t files = brelk::TaskFiles::kMaxFiles;
  uint32_t file = 0, step = 0;
  bool task_sent = false;
  return [=](uint8_t *buf) mutable -> size_t {
    if (!task_sent) {
      task_sent = true;
      return Task(buf, 6 * files, files);
    }
    uint32_t block = 0;
    if (!NextLedgerCapBlock(files, &file, &step, &block)) return 0;
    return Data(buf, brelk::PKT_DATA, file, block, 5, Name(file));
  };
}

// 2^20 one-block files, each under its own 500-character name.
Stream NamesCap() {
  const uint32_t files = brelk::TaskFiles::kMaxFiles;
  uint32_t file = 0;
  return [=](uint8_t *buf) mutable -> size_t {
    if (file == 0) {
      ++file;
      return Task(buf, files, files);
    }
    if (file > files) return 0;
    std::string name = Name(file);
    name.resize(500, 'n');
    const uint32_t f = file++;
    return Data(buf, brelk::PKT_DATA, f, 0, 0, name);
  };
}

// The names and blocks of a compact task of the most files a task may have.
Stream Combined() {
  const uint32_t files = brelk::TaskFiles::kMaxFiles;
  uint32_t named = 0, file = 0, step = 0, tag = 0;
  bool task_sent = false;
  return [=](uint8_t *buf) mutable -> size_t {
    if (!task_sent) {
      task_sent = true;
      const size_t n = Task(buf, 6 * files, files);
      tag = brelk::TaskTag(Bytes(buf, n));
      return n;
    }
    if (named < files) {
      brelk::NamesPacketWriter w(buf, brelk::COMPACT_MAX_DATAGRAM, tag);
      while (named < files) {
        std::string name = Name(named + 1);
        name.resize(43, 'n');
        if (!w.Add(named + 1, reinterpret_cast<const uint8_t *>(name.c_str()),
                   static_cast<uint32_t>(name.size() + 1)))
          break;
        ++named;
      }
      return w.size();
    }
    uint32_t block = 0;
    if (!NextLedgerCapBlock(files, &file, &step, &block)) return 0;
    uint8_t *body = brelk::WriteCompactHeader(buf, brelk::PKT_X_DATA, tag, file, block, 5, 1);
    std::memset(body, 0, block == 5 ? 1 : brelk::BLOCK_SIZE);
    return static_cast<size_t>(body - buf) + (block == 5 ? 1 : brelk::BLOCK_SIZE);
  };
}

// One file of 100,000 blocks in order.
Stream Queue() {
  constexpr uint32_t kBlocks = 100000;
  uint32_t n = 0;
  return [=](uint8_t *buf) mutable -> size_t {
    const uint32_t i = n++;
    if (i == 0) return Task(buf, kBlocks, 1);
    if (i > kBlocks) return 0;
    return Data(buf, brelk::PKT_DATA, 1, i - 1, kBlocks - 1, "\\big.bin");
  };
}

// One file of 300,001 blocks: block 0, block 300,000, the end of the pass.
Stream Hole() {
  constexpr uint32_t kLast = 300000;
  int n = 0;
  return [=](uint8_t *buf) mutable -> size_t {
    switch (n++) {
      case 0:
        return Task(buf, kLast + 1, 1);
      case 1:
        return Data(buf, brelk::PKT_DATA, 1, 0, kLast, "\\hole.bin");
      case 2:
        return Data(buf, brelk::PKT_DATA, 1, kLast, kLast, "\\hole.bin");
      case 3:
        return brelk::EncodeFinish(buf, 0);
      default:
        return 0;
    }
  };
}

void Run(const char *what, Stream stream, bool drain) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child != 0) {
    int status = 0;
    waitpid(child, &status, 0);
    return;
  }
  long before = 0, peak = 0;
  Rss(&before, &peak);
  BenchPlatform platform;
  {
    CMultiCastClient c(platform);
    if (c.InitClient(reinterpret_cast<HWND>(1), 0, 0, 0) != 1) _exit(2);
    platform.stream = std::move(stream);
    if (drain) platform.drain = &c;
    // The end of the stream ends the loop, the structures kept for measuring.
    platform.on_end = [&c] { c.AbortForTests(); };
    c.ReceiveLoop();
    long now = 0;
    Rss(&now, &peak);
    size_t queued, ranges;
    uint64_t lost;
    queued = c.WriteQueueForTests().Size();
    {
      ranges = c.CoreForTests().ledger().ranges().RangeCount();
      lost = c.CoreForTests().ledger().ranges().Count();
    }
    std::printf("%-12s datagrams read %9" PRIu64
                "  end code %4lu  queued blocks %6zu  ledger %8zu ranges "
                "(%10" PRIu64
                " blocks)  files table+names %6.1f MiB (names %5.1f MiB)  RSS %7.1f MiB "
                "(+%6.1f)  peak %7.1f MiB  wire names %5.1f MiB\n",
                what, platform.datagrams, static_cast<unsigned long>(platform.end_code), queued,
                ranges, lost, c.FilesForTests().MemoryBytes() / 1048576.0,
                c.FilesForTests().NameBytes() / 1048576.0, now / 1024.0, (now - before) / 1024.0,
                peak / 1024.0, c.CoreForTests().names().MemoryBytes() / 1048576.0);
    // Only a stream with a PKT_FINISH times the answer (a resend also
    // closes the pass, with no PKT_FINISH to measure from).
    if (platform.answer_at.time_since_epoch().count() != 0 &&
        platform.finish_at.time_since_epoch().count() != 0) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(platform.answer_at -
                                                                            platform.finish_at);
      std::printf("%-12s PKT_ANSWER %" PRIu32 " lost, %.3f ms after PKT_FINISH\n", what,
                  platform.answer_count, us.count() / 1000.0);
    }
    std::fflush(stdout);
    c.DeInitClient();
  }
  _exit(0);
}

}  // namespace

int main() {
  std::printf(
      "receiver memory under hostile streams (write thread stopped: the queue stays full)\n");
  Run("forged-task", Forged(true), false);
  Run("names", Forged(false), false);
  Run("queue", Queue(), false);
  Run("ledger-cap", LedgerCap(), true);
  Run("names-cap", NamesCap(), true);
  Run("combined", Combined(), true);
  Run("hole", Hole(), true);
  return 0;
}
