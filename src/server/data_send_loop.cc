// The send thread: the driver of the data pass. DataPass says which block of
// which file goes next, SendPacing when; this file reads the blocks, builds
// the packets, sends them and hands the task to the master scheme at the
// end. It also sends the directory announcement that DirAnnouncement lays
// out, and on the compact wire the names the blocks no longer carry.
#include <algorithm>
#include <functional>
#include <span>

#include "platform/debug_output.h"
#include "protocol/data_packet.h"
#include "server/block_reader.h"
#include "server/data_pass.h"
#include "server/dir_announcement.h"
#include "server/multicast_server.h"
#include "server/name_packing.h"
#include "server/send_pacing.h"

namespace {
constexpr const char *kChangedText = "\nBrelk-----File changed since it was selected, task ended!\n";
}  // namespace

int32_t CMultiCastServer::SetSendRate(uint64_t bytesPerSecond) {
  m_SendRate = bytesPerSecond;
  return 1;
}

int32_t CMultiCastServer::SetClassicWire(bool classic) {
  m_ClassicWire = classic;
  return 1;
}

int CMultiCastServer::SendEmptyDirectories(bool required) {
  brelk::DirAnnouncement announcement(m_Selection.EmptyDirList(), m_CompactWire.load()
                                                                      ? brelk::DirAnnouncement::kBrelkCopyGapMs
                                                                      : brelk::DirAnnouncement::kCopyGapMs);
  if (announcement.Ended()) return 1;
  std::vector<uint8_t> packet(brelk::MAX_PACKET_SIZE);
  size_t n = 0;
  // The time the last copy went: the next copy's gap is counted from there.
  uint64_t now = m_Platform.NowMs();
  while (!announcement.Ended()) {
    const uint64_t due = announcement.DueMs();
    if (due > now) m_Platform.SleepMs(static_cast<uint32_t>(due - now));
    const int copy = announcement.Copy();
    if (copy == 0) n = announcement.Build(packet.data());
    const bool sent = SendPacket(m_SendSocket, packet.data(), n, m_GroupSockAddr);
    now = m_Platform.NowMs();
    announcement.Sent(now);
    if (sent) continue;
    if (!required || copy > 0) return 0;
    brelk::DebugText(m_Platform, "\nBrelk-----Send Empty Directory Failed!\n");
    brelk::DebugCause(m_Platform);
    CloseAllOnFailure();
    return 0;
  }
  return 1;
}

int CMultiCastServer::SendThreadProc(CMultiCastServer *server) {
  if (server == nullptr) return 0;
  CMultiCastServer &s = *server;
  brelk::Platform &p = s.m_Platform;
  const brelk::DataPacketBuilder builder(brelk::PKT_DATA);
  const std::function<bool()> stopped = [&s] { return s.Stopped(); };
  brelk::BlockReader reader;
  std::unique_ptr<brelk::File> file;

  // The original pacing sends each packet on its own, from m_DataPacket. At a
  // set rate, packets that are due together leave in one batch: they are
  // built in their own buffers and go out when the batch is full, before
  // the pacing waits, and at the end of the pass.
  const size_t batch = s.m_SendRate.load() != 0 ? CMultiCastServer::kRateBatchPackets : 1;
  const bool compact = s.m_CompactWire.load();
  // Packets may go up to a batch's time early, so that batches fill (and
  // on the compact wire leave as one segmented send).
  const size_t packet_size = compact ? brelk::X_DATA_PACKET_SIZE : brelk::DATA_PACKET_SIZE;
  brelk::SendPacing pacing(p, s.m_SendRate.load(), batch > 1 ? batch * packet_size : 0);
  std::vector<uint8_t> staging(batch > 1 ? batch * brelk::DATA_PACKET_SIZE : 0);
  brelk::Datagram staged[CMultiCastServer::kRateBatchPackets];
  size_t queued = 0;
  auto slot = [&] { return batch > 1 ? staging.data() + queued * brelk::DATA_PACKET_SIZE : s.m_DataPacket; };
  auto flush = [&] {
    const bool ok = queued == 0 || s.SendPackets(s.m_SendSocket, staged, queued, s.m_GroupSockAddr);
    queued = 0;
    return ok;
  };
  auto send_failed = [&] {
    brelk::DebugText(p, "\nBrelk-----Send Data form write file!\n");
    brelk::DebugCause(p);
    s.CloseAllOnFailure();
    s.FailTask(ERR_SEND_FAILED);
    return 0;
  };
  // The task announced the blocks of the versions selected: another version,
  // a mix of two, or none cannot be delivered.
  auto undeliverable = [&](bool changed) {
    if (changed) brelk::DebugText(p, kChangedText);
    reader.Reset(nullptr);
    file.reset();
    s.EndTask(ERROR_SHARING_VIOLATION);
    return 0;
  };

  // Hands a built packet to the pacing and the batch: 0 when it is on its
  // way, else what the thread returns (stopped, or the failure handled).
  enum { kQueued = -1 };
  auto emit = [&](uint8_t *out, size_t n) -> int {
    pacing.BeforePacket(n, stopped);
    if (s.Stopped()) return 0;
    staged[queued++] = brelk::Datagram{out, n};
    if (queued == batch && !flush()) return send_failed();
    pacing.AfterPacket(n);
    return kQueued;
  };

  const std::vector<FileRecord *> &list = s.m_Selection.FileList();
  const size_t file_count = std::min<size_t>(s.m_FileCount, list.size());
  const std::span<FileRecord *const> files(list.data(), file_count);

  // On the compact wire the blocks carry no names: every name goes out
  // before the pass, more than once, and again in rotation during it.
  const uint32_t tag = s.m_TaskTag.load();
  uint32_t names_next = 1;  // the rotation's next file
  auto emit_names = [&]() -> int {
    if (queued > 0 && pacing.MustWait() && !flush()) return send_failed();
    uint8_t *out = slot();
    size_t n = 0;
    names_next = brelk::PackNames(files, tag, names_next, static_cast<uint32_t>(file_count), out, &n);
    if (names_next > file_count) names_next = 1;
    return emit(out, n);
  };
  if (compact && file_count > 0) {
    for (int round = 0; round < CMultiCastServer::kNamesRounds; ++round) {
      do {
        const int r = emit_names();
        if (r != kQueued) return r;
      } while (names_next != 1);
    }
  }
  uint32_t since_names = 0;

  for (brelk::DataPass pass(files); !pass.Ended(); pass.Next()) {
    const FileRecord &r = pass.Record();
    if (pass.FirstOfFile()) {
      file = p.OpenFile(reinterpret_cast<const char *>(r.FullPath), brelk::FileMode::kRead);
      if (!file || !SameAsSelected(r, *file)) return undeliverable(file != nullptr);
      reader.Reset(file.get());
    }
    if (compact && ++since_names > CMultiCastServer::kNamesEvery) {
      since_names = 1;
      const int r = emit_names();
      if (r != kQueued) return r;
    }
    // What is staged goes out before the pacing waits for this packet.
    if (queued > 0 && pacing.MustWait() && !flush()) return send_failed();
    uint8_t *out = slot();
    const brelk::DataFileFields &f = pass.Fields();
    uint8_t *body = compact ? brelk::WriteCompactHeader(out, brelk::PKT_X_DATA, tag, f.file, pass.Block(),
                                                        f.last_block, f.last_length)
                            : builder.Header(out, f, pass.Block());
    const int64_t got = reader.Read(pass.Block(), body);
    if (got < 0) return undeliverable(false);
    const size_t n = static_cast<size_t>(body - out) + static_cast<size_t>(got);
    if (pass.LastOfFile()) {
      // A write while the file was read leaves blocks of two versions.
      if (!SameAsSelected(r, *file)) return undeliverable(true);
      reader.Reset(nullptr);
      file.reset();
    }
    s.Post(WM_TRANS_FILE, 0, reinterpret_cast<intptr_t>(r.PostedName));
    const int sent = emit(out, n);
    if (sent != kQueued) return sent;
  }
  if (!flush()) return send_failed();
  s.PassEnded();
  return 1;
}
