// Repair after the data pass: resending the block a master asks for, or
// the blocks it asked for by range, and the names a receiver on the compact
// wire asks for.
#include "platform/debug_output.h"
#include "protocol/data_packet.h"
#include "server/multicast_server.h"
#include "server/name_packing.h"

#include <algorithm>
#include <span>

bool CMultiCastServer::ResendBlock(uint32_t ack_file, uint32_t ack_block, const brelk::SockAddr &to) {
  static const brelk::DataPacketBuilder kResend(brelk::PKT_RESEND);
  int end_code = 0;
  const FileRecord *sent_item = nullptr;
  {
    // The reply thread and the watch thread both resend; one at a time.
    std::lock_guard<std::mutex> lock(m_ResendLock);
    brelk::DebugText(m_Platform, "\nBrelk-----Send file to client\n");
    const FileRecord *item = m_Selection.File(ack_file);
    if (ack_file > m_FileCount || item == nullptr) {
      // No such file in this task: nothing can be sent for it.
      brelk::DebugText(m_Platform, "\nBrelk-----Resend request for an unknown file ignored\n");
      return false;
    }
    // Consecutive resends from one file keep it open. The record is looked
    // up on every call: a new selection frees the records of the old one.
    if (ack_file != m_LastResent || m_FileOpen == 0) {
      m_File.reset();
      m_FileOpen = 0;
      m_File = m_Platform.OpenFile(reinterpret_cast<const char *>(item->FullPath),
                                   brelk::FileMode::kRead);
      if (!m_File) {
        end_code = ERROR_SHARING_VIOLATION;
      } else {
        m_FileOpen = 1;
      }
    }
    // Every resend, also from the file kept open, serves the version the
    // receivers got in the pass, or none.
    if (end_code == 0 && !SameAsSelected(*item, *m_File)) {
      brelk::DebugText(m_Platform, "\nBrelk-----File changed since it was selected, task ended!\n");
      m_File.reset();
      m_FileOpen = 0;
      end_code = ERROR_SHARING_VIOLATION;
    }
    if (end_code == 0) {
      const FileRecord &r = *item;
      const brelk::DataFileFields fields = brelk::DataFileOf(
          ack_file, r.Stamp.size, r.RelativeName, static_cast<uint32_t>(r.RelativeNameLength));
      // A resend goes out on the task's wire.
      const bool compact = m_CompactWire.load();
      uint8_t *body = compact ? brelk::WriteCompactHeader(m_ResendPacket, brelk::PKT_X_RESEND, m_TaskTag.load(),
                                                          ack_file, ack_block, fields.last_block,
                                                          fields.last_length)
                              : kResend.Header(m_ResendPacket, fields, ack_block);
      const int64_t got =
          m_File->ReadAt(static_cast<uint64_t>(ack_block) * brelk::BLOCK_SIZE, body, brelk::BLOCK_SIZE);
      const size_t header = compact ? brelk::X_DATA_HEADER_SIZE : brelk::DATA_HEADER_SIZE;
      if (got < 0) {
        end_code = ERROR_SHARING_VIOLATION;
      } else if (!SendPacket(m_SendSocket, m_ResendPacket, header + static_cast<size_t>(got), to)) {
        brelk::DebugText(m_Platform, "\nBrelk-----Send file or directory information failed\n");
        brelk::DebugCause(m_Platform);
        end_code = ERROR_SHARING_VIOLATION;
      } else {
        m_LastResent = ack_file;
        sent_item = item;
      }
    }
  }
  // Ending the task stops it and may close the file: not under the lock.
  if (end_code != 0) {
    EndTask(end_code);
    return true;
  }
  if (sent_item != nullptr) Post(WM_TRANS_FILE, 0, reinterpret_cast<intptr_t>(sent_item->PostedName));
  return false;
}

void CMultiCastServer::SendNames(uint32_t first, uint32_t last) {
  if (!m_CompactWire.load() || first == 0) return;
  uint8_t packet[brelk::COMPACT_MAX_DATAGRAM];
  // Under the resend's lock: the selection's records are read as a resend
  // reads them.
  std::lock_guard<std::mutex> lock(m_ResendLock);
  const std::vector<FileRecord *> &list = m_Selection.FileList();
  const std::span<FileRecord *const> files(list.data(), std::min<size_t>(m_FileCount, list.size()));
  for (int i = 0; i < kNamesAnswerPackets && first <= last && first <= files.size(); ++i) {
    size_t n = 0;
    first = brelk::PackNames(files, m_TaskTag.load(), first, last, packet, &n);
    // Best effort: a receiver still without the name asks again.
    if (!SendPacket(m_SendSocket, packet, n, m_GroupSockAddr)) return;
  }
}

bool CMultiCastServer::ResendBlocks(std::span<const brelk::SenderActions::Resend> blocks,
                                    const brelk::SockAddr &to) {
  static const brelk::DataPacketBuilder kResend(brelk::PKT_RESEND);
  int end_code = 0;
  bool send_failed = false;
  std::vector<const FileRecord *> sent;
  sent.reserve(blocks.size());
  const bool compact = m_CompactWire.load();
  const uint32_t tag = m_TaskTag.load();
  {
    std::lock_guard<std::mutex> lock(m_ResendLock);
    brelk::Datagram staged[kResendBatch];
    size_t queued = 0;
    auto flush = [&] {
      if (queued == 0) return true;
      const bool ok = SendPackets(m_SendSocket, staged, queued, to);
      queued = 0;
      return ok;
    };
    // The version check is made once per file in a call, not per block: a
    // call holds a few milliseconds of resends.
    uint32_t checked = 0;
    for (const brelk::SenderActions::Resend &r : blocks) {
      const FileRecord *item = r.file <= m_FileCount ? m_Selection.File(r.file) : nullptr;
      if (item == nullptr || r.block > item->Stamp.size / brelk::BLOCK_SIZE) continue;
      if (r.file != m_LastResent || m_FileOpen == 0) {
        m_File.reset();
        m_FileOpen = 0;
        m_File = m_Platform.OpenFile(reinterpret_cast<const char *>(item->FullPath), brelk::FileMode::kRead);
        if (!m_File) {
          end_code = ERROR_SHARING_VIOLATION;
          break;
        }
        m_FileOpen = 1;
        m_LastResent = r.file;
        checked = 0;
      }
      if (checked != r.file) {
        if (!SameAsSelected(*item, *m_File)) {
          brelk::DebugText(m_Platform, "\nBrelk-----File changed since it was selected, task ended!\n");
          m_File.reset();
          m_FileOpen = 0;
          end_code = ERROR_SHARING_VIOLATION;
          break;
        }
        checked = r.file;
      }
      const brelk::DataFileFields fields = brelk::DataFileOf(
          r.file, item->Stamp.size, item->RelativeName, static_cast<uint32_t>(item->RelativeNameLength));
      uint8_t *packet = m_ResendStaging.data() + queued * brelk::DATA_PACKET_SIZE;
      // Resends go out on the task's wire.
      uint8_t *body = compact ? brelk::WriteCompactHeader(packet, brelk::PKT_X_RESEND, tag, r.file, r.block,
                                                          fields.last_block, fields.last_length)
                              : kResend.Header(packet, fields, r.block);
      const int64_t got =
          m_File->ReadAt(static_cast<uint64_t>(r.block) * brelk::BLOCK_SIZE, body, brelk::BLOCK_SIZE);
      if (got < 0) {
        end_code = ERROR_SHARING_VIOLATION;
        break;
      }
      staged[queued++] = brelk::Datagram{packet, static_cast<size_t>(body - packet) + static_cast<size_t>(got)};
      sent.push_back(item);
      if (queued == kResendBatch && !flush()) {
        send_failed = true;
        end_code = ERROR_SHARING_VIOLATION;
        break;
      }
    }
    if (end_code == 0 && !flush()) {
      send_failed = true;
      end_code = ERROR_SHARING_VIOLATION;
    }
  }
  if (end_code != 0) {
    if (send_failed) {
      brelk::DebugText(m_Platform, "\nBrelk-----Send file or directory information failed\n");
      brelk::DebugCause(m_Platform);
    }
    EndTask(end_code);
    return true;
  }
  for (const FileRecord *item : sent) Post(WM_TRANS_FILE, 0, reinterpret_cast<intptr_t>(item->PostedName));
  return false;
}
