// The receiver's core (ReceiverCore) on an arbitrary sequence of datagrams
// (see datagram_script.h), fed directly, one millisecond apart, with its
// deadline served in between; before each datagram the blocks it queued are
// written as the write thread would, into the sandbox drive. No socket, no
// thread and no clock of its own: an input always runs the same way.
//
// Sources: 0 and 1 are the same host on two ports (1 is not the pinned
// sender once 0 sent the task), 2 and 3 are other hosts.
//
// Compact packets with the tag 0 get the tag of the script's last PKT_TASK.
//
// Invariants: no crash or out-of-bounds access (ASan/UBSan); every file or
// directory the receiver opens or creates lies inside the target folder of
// the task in force, or is an ancestor of it; the ledger's ranges are
// ordered, disjoint and within its cap, its count is their sum, and every
// range names files of the task.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/multicast_client.h"
#include "client/range_ledger.h"
#include "protocol/compact_packets.h"
#include "fuzz_platform.h"

namespace {

using brelk::fuzz::FuzzPlatform;

// Free space keeps a task to a few thousand blocks, so that one input
// cannot ask for billions of ledger entries.
constexpr uint64_t kFreeBytes = 8u << 20;

// A clock that moves only by the receiver's own waits, and no threads (the
// writer's commit runs on the caller's thread).
class SteppedPlatform : public FuzzPlatform {
 public:
  uint64_t NowMs() override { return now_us_ / 1000; }
  uint64_t NowUs() override { return now_us_; }
  void SleepMs(uint32_t ms) override { now_us_ += uint64_t{ms} * 1000; }
  void SleepUs(uint32_t us) override { now_us_ += us; }
  std::unique_ptr<brelk::Thread> StartThread(std::function<void()>, brelk::ThreadPriority) override {
    return nullptr;
  }

 private:
  uint64_t now_us_ = 1000000;
};

SteppedPlatform *Platform() {
  static SteppedPlatform *platform = [] {
    auto *p = new SteppedPlatform();
    p->SetFreeBytes(kFreeBytes);
    return p;
  }();
  return platform;
}

std::string StripChars(const std::string &s) {
  std::string out;
  for (char ch : s)
    if (ch == '\0' || std::string("/*?><").find(ch) == std::string::npos) out += ch;
  return out;
}

// True when path is the target, inside it, or one of its ancestors.
bool InsideTarget(const std::string &path, const std::string &target, bool is_directory) {
  // A task can leave the target empty (no name, or a special folder id the
  // machine does not know); the names then have no drive, which the
  // platform treats as a missing drive, so nothing is created anywhere.
  if (StripChars(target).empty()) return path.size() < 2 || path[1] != ':';
  for (const std::string &t : {target, StripChars(target)}) {
    if (t.empty()) continue;
    if (is_directory && t.compare(0, path.size(), path) == 0) return true;
    if (path.compare(0, t.size(), t) != 0) continue;
    std::string rest = path.substr(t.size());
    if (!rest.empty() && rest[0] != '\\' && t.back() != '\\') continue;
    if (!brelk::fuzz::HasDotDotComponent(rest)) return true;
  }
  return false;
}

void CheckLedger(CMultiCastClient *c) {
  uint32_t files = c->FileCountForTests();
  const brelk::RangeLedger &ledger = c->CoreForTests().ledger().ranges();
  if (!ledger.Consistent()) {
    std::fprintf(stderr, "ledger ranges out of order, overlapping or miscounted\n");
    abort();
  }
  for (const brelk::LostRange &r : ledger.Ranges()) {
    if (r.first_file == 0 || r.last_file > files || r.last_file < r.first_file ||
        r.last_block < r.first_block) {
      std::fprintf(stderr, "ledger range files %u..%u blocks %u..%u in a task of %u files\n",
                   r.first_file, r.last_file, r.first_block, r.last_block, files);
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  SteppedPlatform *p = Platform();
  std::vector<brelk::fuzz::ScriptedDatagram> script = brelk::fuzz::ParseScript(data, size);
  if (script.empty() || script.size() > 64) return 0;

  CMultiCastClient c(*p);
  if (c.InitClient(nullptr, 0, 0, 0) != 1) abort();
  const uint32_t host_a = brelk::ParseIpv4("10.0.0.1");
  const uint32_t host_b = brelk::ParseIpv4("10.0.0.2");
  const brelk::SockAddr sources[] = {
      {host_a, 40000}, {host_a, 40001}, {host_b, 40000}, {host_b, 27001}};
  p->SetPathGuard([&c](const std::string &path, bool is_directory) {
    return InsideTarget(path, c.TargetPath(), is_directory);
  });
  auto actions = std::make_unique<brelk::ReceiverActions>();
  auto ended = [&actions] {
    if (actions->stop) return true;
    for (size_t i = 0; i < actions->size(); ++i) {
      const brelk::ReceiverAction::Kind k = (*actions)[i].kind;
      if (k == brelk::ReceiverAction::Kind::kFinished || k == brelk::ReceiverAction::Kind::kAbort)
        return true;
    }
    return false;
  };
  uint64_t now = 1000000;
  brelk::ReceiverCore &core = c.CoreForTests();
  core.StartThread();
  // A compact packet names its task by the tag of the task's PKT_TASK; one
  // whose tag is 0 is given the tag of the last PKT_TASK of the script, so
  // that mutated tasks still reach the compact paths.
  uint32_t last_tag = 0;
  for (brelk::fuzz::ScriptedDatagram &dg : script) {
    brelk::Bytes b(dg.bytes.data(), dg.bytes.size());
    if (!brelk::HasMagic(b)) continue;
    const uint8_t type = brelk::PacketTypeOf(b);
    if (type == brelk::PKT_TASK) last_tag = brelk::TaskTag(b);
    const bool compact = type == brelk::PKT_X_DATA || type == brelk::PKT_X_RESEND ||
                         type == brelk::PKT_X_NAMES || type == brelk::PKT_X_PARITY;
    if (compact && b.size() >= 7 && brelk::ReadU32(&dg.bytes[3]) == 0) brelk::WriteU32(&dg.bytes[3], last_tag);
  }
  for (const brelk::fuzz::ScriptedDatagram &dg : script) {
    c.WriteQueuedItems();
    CheckLedger(&c);
    ++now;
    if (core.NextDeadline() <= now) {
      core.OnTimer(now, actions.get());
      if (ended()) break;
    }
    core.OnDatagram(brelk::Bytes(dg.bytes.data(), dg.bytes.size()),
                    sources[static_cast<size_t>(dg.source) % 4], now, actions.get());
    if (ended()) break;
  }
  c.WriteQueuedItems();
  CheckLedger(&c);
  c.DeInitClient();
  p->SetPathGuard(nullptr);
  p->SetBeforeEach(nullptr);
  p->SetOnEmpty(nullptr);
  p->ClearSandbox();
  return 0;
}
