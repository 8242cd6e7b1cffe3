// The sender's core for replies and timers on an arbitrary sequence of
// reply datagrams (see datagram_script.h) and timer ticks, on a logical
// clock: no sockets, no threads, deterministic. The task has three files
// and three receivers in the client table.
//
// Sources: 0 is the first receiver, 1 its address on another port (not a
// member), 2 the second receiver, 3 a host outside the table.
//
// Input: byte 0 picks the retry cycle (bit 0), whether some receiver is
// already incomplete (bit 1), whether the pass has ended (bit 2) and whether
// the task is on the compact wire with the tag 0 (bit 3); the
// rest is the datagram script. Between two datagrams the clock moves on by
// 100 ms times the datagram's length modulo 16, and whatever is due runs.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "datagram_script.h"
#include "protocol/extension.h"
#include "server/sender_core.h"

namespace {

constexpr uint32_t kFiles = 3;
constexpr uint32_t kBlocks = 9;

// Every action obeys the core's contract.
void Check(const brelk::SenderCore &core, const brelk::SenderActions &a, int *endings) {
  const brelk::ClientTable &t = core.table();
  // Names are answered on the compact wire only, within the task's files.
  for (const brelk::SenderActions::NameAnswer &n : a.names) {
    if (!core.compact() || n.first == 0 || n.first > n.last || n.last > kFiles) abort();
  }
  for (const brelk::SenderActions::Send &s : a.sends) {
    if (s.bytes.size() < 3 || s.bytes.size() > brelk::MASTER_WITH_TOKEN_SIZE) abort();
    // Unicasts go to a receiver of the table, at its own address and port.
    if (!s.to_group && t.FindMember(s.to) >= t.count()) abort();
  }
  for (const brelk::SenderActions::Resend &r : a.resends) {
    if (!r.to_group && t.FindMember(r.to) >= t.count()) abort();
  }
  // No master draws more than its bound.
  for (int i = 0; i < t.count(); ++i) {
    const brelk::ClientRecord &c = t.at(i);
    const uint64_t lacked = c.ReportedLost != brelk::ClientRecord::kNotReported
                                ? static_cast<uint64_t>(c.ReportedLost)
                                : static_cast<uint64_t>(brelk::ClientTable::LOSS_RATIO_LIMIT * kBlocks);
    if (c.Resent > brelk::SenderCore::RESEND_FACTOR * lacked + brelk::SenderCore::RESEND_SLACK) abort();
  }
  // A resend never names a file beyond the task (file 0, which a master
  // may name, is refused by ResendBlock).
  for (const brelk::SenderActions::Resend &r : a.resends) {
    if (r.file > kFiles) abort();
    // A block asked for by range lies within the task.
    if (r.within_file && (r.file == 0 || r.block >= kBlocks)) abort();
  }
  if (!a.ending.codes.empty()) ++*endings;
  if (*endings > 1) abort();  // the host hears of the end once
  if (t.master() < 0 || t.master() > t.count()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  std::vector<brelk::fuzz::ScriptedDatagram> script = brelk::fuzz::ParseScript(data + 1, size - 1);
  if (script.empty() || script.size() > 64) return 0;

  brelk::SenderCore core;
  core.Reset();
  const uint32_t a = 0x0100000a, b = 0x0200000a, c = 0x0300000a;
  // Half the inputs play a group that can all ask for ranges.
  const uint32_t caps = (data[0] & 8) != 0 ? brelk::CAP_RANGE_REPAIR : 0;
  for (uint32_t addr : {a, b, c}) core.table().Add({addr, 27001}, caps);
  core.StartTask();
  core.SetTaskCounts(kFiles, kBlocks);
  core.SetWire((data[0] & 8) != 0, 0);
  core.table().SetRetryState(data[0] & 1, (data[0] >> 1) & 1);
  const brelk::SockAddr sources[] = {{a, 27001}, {a, 40000}, {b, 27001}, {0x0900000a, 27001}};

  uint64_t now = 0;
  int endings = 0;
  brelk::SenderActions out;
  if (data[0] & 4) {
    core.PassEnded(now, &out);
    Check(core, out, &endings);
  }
  for (const brelk::fuzz::ScriptedDatagram &d : script) {
    out.Clear();
    core.OnDatagram(brelk::Bytes(d.bytes.data(), d.bytes.size()), sources[d.source % 4], now, &out);
    Check(core, out, &endings);
    now += 100 * (d.bytes.size() % 16);
    while (core.next_deadline() <= now) {
      out.Clear();
      core.OnTimer(core.next_deadline(), &out);
      Check(core, out, &endings);
    }
  }
  // Left alone, the watch goes on by itself. (It need not end: a silent
  // receiver at index 0 in the retry cycle is appointed again while one
  // above it is incomplete.)
  for (int i = 0; i < 200 && core.next_deadline() != UINT64_MAX; ++i) {
    out.Clear();
    core.OnTimer(core.next_deadline(), &out);
    Check(core, out, &endings);
  }
  // An ended task asks for nothing more.
  if (core.ended() && core.next_deadline() != UINT64_MAX) abort();
  // The group was fixed when the task started: nothing joins it.
  const int count = core.table().count();
  if (count != 3) abort();
  ERR_INFO info{};
  if (core.table().FillErrInfo(&info) > count) abort();
  return 0;
}
