// The data plane: the empty-directory announcement and the paced data pass
// of the send thread, which then hands the task to the master scheme.
#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/debug_output.h"
#include "server/multicast_server.h"
#include "server/block_reader.h"
#include "server/send_pacing.h"

using brelk::GetPlatform;

namespace {
// At a set rate, the most data packets that leave in one batch.
constexpr size_t kRateBatchPackets = 16;
constexpr const char *kChangedText = "\nBrelk-----File changed since it was selected, task ended!\n";
}  // namespace

int32_t CMultiCastServer::SetSendRate(uint64_t bytesPerSecond) {
  m_SendRate = bytesPerSecond;
  return 1;
}

// The announcement is a receiver's only word of the empty directories, and a
// receiver that misses it still ends its task complete without them. So every
// directory is announced, forty to a packet, and each packet goes out three
// times at the start and three more after the data pass; receivers create the
// directories of every copy they get, which is harmless when repeated.
int CMultiCastServer::SendEmptyDirectories(bool required) {
  std::vector<uint8_t> packet(brelk::MAX_PACKET_SIZE);
  for (size_t first = 0; first < m_EmptyDirList.size(); first += brelk::MAX_DIRS_PER_PACKET) {
    const size_t count =
        std::min<size_t>(m_EmptyDirList.size() - first, brelk::MAX_DIRS_PER_PACKET);
    const uint8_t *names[brelk::MAX_DIRS_PER_PACKET];
    uint32_t lengths[brelk::MAX_DIRS_PER_PACKET];
    for (size_t i = 0; i < count; ++i) {
      names[i] = m_EmptyDirList[first + i]->Name;
      lengths[i] = static_cast<uint32_t>(m_EmptyDirList[first + i]->Length);
    }
    size_t n = brelk::EncodeEmptyDir(packet.data(), static_cast<uint32_t>(count), names, lengths);
    for (int copy = 0; copy < 3; ++copy) {
      if (copy > 0) m_Platform.SleepMs(10);
      if (SendPacket(m_SendSocket, packet.data(), n, m_GroupSockAddr)) continue;
      if (!required || copy > 0) return 0;
      brelk::DebugText("\nBrelk-----Send Empty Directory Failed!\n");
      CloseAllOnFailure();
      return 0;
    }
  }
  return 1;
}

int CMultiCastServer::SendThreadProc(CMultiCastServer *server) {
  if (server == nullptr) return 0;
  CMultiCastServer &s = *server;
  brelk::Platform *p = &server->m_Platform;
  uint8_t *pkt = s.m_DataPacket;
  std::memset(pkt, 0, brelk::DATA_PACKET_SIZE);
  brelk::WriteU16(pkt, brelk::PACKET_MAGIC);
  pkt[2] = brelk::PKT_DATA;
  pkt[brelk::DATA_FLAG_OFFSET] = 1;
  brelk::SendPacing pacing(s.m_Platform, s.m_SendRate.load());
  const std::function<bool()> stopped = [&s] { return s.Stopped(); };
  brelk::BlockReader reader;

  // The original pacing sends each packet on its own, from m_DataPacket. At a
  // set rate, packets that are due together leave in one batch: they are
  // staged in their own buffers and go out when the batch is full, before
  // the pacing waits, and at the end of the pass.
  const size_t batch = s.m_SendRate.load() != 0 ? kRateBatchPackets : 1;
  std::vector<uint8_t> staging(batch > 1 ? batch * brelk::DATA_PACKET_SIZE : 0);
  brelk::Datagram staged[kRateBatchPackets];
  size_t queued = 0;
  auto slot = [&] { return batch > 1 ? staging.data() + queued * brelk::DATA_PACKET_SIZE : pkt; };
  auto flush = [&] {
    const bool ok = queued == 0 || s.SendPackets(s.m_SendSocket, staged, queued, s.m_GroupSockAddr);
    queued = 0;
    return ok;
  };
  auto send_failed = [&s] {
    brelk::DebugText("\nBrelk-----Send Data form write file!\n");
    s.CloseAllOnFailure();
    s.FailTask(ERR_SEND_FAILED);
    return 0;
  };

  const uint32_t file_count = s.m_FileCount;
  for (uint32_t f = 1; f <= file_count; ++f) {
    FileRecord *r = s.m_FileList[f - 1];
    std::memcpy(pkt + brelk::DATA_NAME_OFFSET, r->RelativeName, brelk::NAME_FIELD_SIZE);
    brelk::WriteU32(pkt + brelk::DATA_NAME_LENGTH_OFFSET, static_cast<uint32_t>(r->RelativeNameLength));
    std::unique_ptr<brelk::File> file =
        p->OpenFile(reinterpret_cast<const char *>(r->FullPath), brelk::FileMode::kRead);
    // The task announced the blocks of the version selected: another
    // version, or none, cannot be delivered.
    if (!file || !SameAsSelected(*r, *file)) {
      if (file) brelk::DebugText(kChangedText);
      file.reset();
      s.EndTask(ERROR_SHARING_VIOLATION);
      return 0;
    }
    const uint64_t size = r->Stamp.size;
    reader.Reset(file.get());
    const uint32_t last = static_cast<uint32_t>(size / brelk::BLOCK_SIZE);
    brelk::WriteU32(pkt + brelk::DATA_LAST_BLOCK_OFFSET, last);
    brelk::WriteU16(pkt + brelk::DATA_LAST_LENGTH_OFFSET,
                    static_cast<uint16_t>(size % brelk::BLOCK_SIZE));
    for (uint32_t b = 0;; ++b) {
      brelk::WriteU32(pkt + brelk::DATA_FILE_OFFSET, f);
      brelk::WriteU32(pkt + brelk::DATA_BLOCK_OFFSET, b);
      // What is staged goes out before the pacing waits for this packet.
      if (queued > 0 && pacing.MustWait() && !flush()) return send_failed();
      uint8_t *out = slot();
      if (out != pkt) std::memcpy(out, pkt, brelk::DATA_HEADER_SIZE);
      const int64_t got = reader.Read(b, out + brelk::DATA_HEADER_SIZE);
      if (got < 0) {
        // A file that cannot be read cannot be delivered either.
        reader.Reset(nullptr);
        file.reset();
        s.EndTask(ERROR_SHARING_VIOLATION);
        return 0;
      }
      const size_t n = brelk::DATA_HEADER_SIZE + static_cast<size_t>(got);
      if (b == last) {
        // A write while the file was read leaves blocks of two versions.
        const bool unchanged = SameAsSelected(*r, *file);
        reader.Reset(nullptr);
        file.reset();
        if (!unchanged) {
          brelk::DebugText(kChangedText);
          s.EndTask(ERROR_SHARING_VIOLATION);
          return 0;
        }
      }
      s.Post(WM_TRANS_FILE, 0, reinterpret_cast<intptr_t>(r->PostedName));
      pacing.BeforePacket(n, stopped);
      if (s.Stopped()) return 0;
      staged[queued++] = brelk::Datagram{out, n};
      if (queued == batch && !flush()) return send_failed();
      pacing.AfterPacket(n);
      if (b == last) break;
    }
  }
  if (!flush()) return send_failed();

  s.PassEnded();
  return 1;
}
