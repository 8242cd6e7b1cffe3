// Repair after the data pass: resending the block a master asks for, or
// the blocks it asked for by range, and the names a receiver on the compact
// wire asks for.
#include "platform/debug_output.h"
#include "protocol/compact_packets.h"
#include "protocol/data_packet.h"
#include "protocol/parity_code.h"
#include "server/multicast_server.h"
#include "server/name_packing.h"

#include <algorithm>
#include <span>

int CMultiCastServer::OpenForResend(uint32_t file, const FileRecord &item) {
  // Consecutive resends from one file keep it open. The record is looked up
  // by the caller on every call: a new selection frees the records of the
  // old one.
  if (file == m_LastResent && m_FileOpen != 0) return 0;
  m_File.reset();
  m_FileOpen = 0;
  m_File = m_Platform.OpenFile(reinterpret_cast<const char *>(item.FullPath), brelk::FileMode::kRead);
  if (!m_File) return ERROR_SHARING_VIOLATION;
  m_FileOpen = 1;
  m_LastResent = file;
  return 0;
}

int CMultiCastServer::CheckResendVersion(const FileRecord &item) {
  // A resend serves the version the receivers got in the pass, or none.
  if (SameAsSelected(item, *m_File)) return 0;
  brelk::DebugText(m_Platform, "\nBrelk-----File changed since it was selected, task ended!\n");
  m_File.reset();
  m_FileOpen = 0;
  return ERROR_SHARING_VIOLATION;
}

int64_t CMultiCastServer::BuildResend(uint8_t *packet, uint32_t file, uint32_t block, const FileRecord &item) {
  static const brelk::DataPacketBuilder kResend(brelk::PKT_RESEND);
  const brelk::DataFileFields fields =
      brelk::DataFileOf(file, item.Stamp.size, item.RelativeName, static_cast<uint32_t>(item.RelativeNameLength));
  // Resends go out on the task's wire.
  uint8_t *body = m_CompactWire.load()
                      ? brelk::WriteCompactHeader(packet, brelk::PKT_X_RESEND, m_TaskTag.load(), file, block,
                                                  fields.last_block, fields.last_length)
                      : kResend.Header(packet, fields, block);
  const int64_t got = m_File->ReadAt(static_cast<uint64_t>(block) * brelk::BLOCK_SIZE, body, brelk::BLOCK_SIZE);
  if (got < 0) return -1;
  return (body - packet) + got;
}

int64_t CMultiCastServer::BuildParity(uint8_t *packet, uint32_t file, uint32_t block, const FileRecord &item) {
  const brelk::DataFileFields fields =
      brelk::DataFileOf(file, item.Stamp.size, item.RelativeName, static_cast<uint32_t>(item.RelativeNameLength));
  uint32_t first, last;
  brelk::ParityGroupOf(block, fields.last_block, &first, &last);
  const uint64_t key = (uint64_t{file} << 32) | first;
  uint8_t &next = m_ParityNext[key];
  if (next >= brelk::kMaxParityBlocks) return 0;
  if (m_ParityReadKey != key) {
    // The group is read once for all the parity asked of it in a row.
    m_ParityReadKey = 0;
    const size_t bytes = size_t{last - first} * brelk::BLOCK_SIZE + (last == fields.last_block ? fields.last_length : brelk::BLOCK_SIZE);
    std::fill(m_ParityGroupData.begin(), m_ParityGroupData.end(), uint8_t{0});
    const int64_t got = m_File->ReadAt(uint64_t{first} * brelk::BLOCK_SIZE, m_ParityGroupData.data(), bytes);
    if (got != static_cast<int64_t>(bytes)) return -1;
    m_ParityReadKey = key;
  }
  uint8_t *body = brelk::WriteParityHeader(packet, m_TaskTag.load(), file, block, fields.last_block,
                                          fields.last_length, next);
  const std::span<uint8_t> parity(body, brelk::BLOCK_SIZE);
  std::fill(parity.begin(), parity.end(), uint8_t{0});
  for (uint32_t i = 0; i <= last - first; ++i)
    brelk::AddToParity(next, i, std::span<const uint8_t>(m_ParityGroupData.data() + size_t{i} * brelk::BLOCK_SIZE, brelk::BLOCK_SIZE), parity);
  ++next;
  return static_cast<int64_t>(brelk::X_PARITY_PACKET_SIZE);
}

bool CMultiCastServer::ToOneReceiver(const brelk::SockAddr &to) const {
  return !(to == m_GroupSockAddr) && m_SendSocket.load() != brelk::kNoSocket;
}

bool CMultiCastServer::ResendBlock(uint32_t ack_file, uint32_t ack_block, const brelk::SockAddr &to) {
  int end_code = 0;
  bool unicast_failed = false;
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
    // Every resend, also from the file kept open, checks the version.
    end_code = OpenForResend(ack_file, *item);
    if (end_code == 0) end_code = CheckResendVersion(*item);
    if (end_code == 0) {
      const int64_t n = BuildResend(m_ResendPacket, ack_file, ack_block, *item);
      if (n < 0) {
        end_code = ERROR_SHARING_VIOLATION;
      } else if (!SendPacket(m_SendSocket, m_ResendPacket, static_cast<size_t>(n), to)) {
        if (ToOneReceiver(to)) {
          unicast_failed = true;
        } else {
          brelk::DebugText(m_Platform, "\nBrelk-----Send file or directory information failed\n");
          brelk::DebugCause(m_Platform);
          end_code = ERROR_SHARING_VIOLATION;
        }
      } else {
        sent_item = item;
      }
    }
  }
  // Ending the task stops it and may close the file: not under the lock.
  if (end_code != 0) {
    EndTask(end_code);
    return true;
  }
  if (unicast_failed) {
    OnUnicastFailed(brelk::SenderActions::Kind::kResend, to);
    return true;
  }
  if (sent_item != nullptr) Post(WM_TRANS_FILE, 0, reinterpret_cast<intptr_t>(sent_item->PostedName));
  return false;
}

bool CMultiCastServer::ResendBlocks(std::span<const brelk::SenderActions::Resend> blocks,
                                    const brelk::SockAddr &to) {
  int end_code = 0;
  bool send_failed = false;
  std::vector<const FileRecord *> sent;
  sent.reserve(blocks.size());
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
      if (r.file != m_LastResent || m_FileOpen == 0) checked = 0;
      end_code = OpenForResend(r.file, *item);
      if (end_code == 0 && checked != r.file) end_code = CheckResendVersion(*item);
      if (end_code != 0) break;
      checked = r.file;
      uint8_t *packet = m_ResendStaging.data() + queued * brelk::DATA_PACKET_SIZE;
      // A block of a group is answered with parity, which serves every
      // receiver lacking any one block of that group.
      int64_t n = r.parity && r.block >= 1 && m_CompactWire.load() ? BuildParity(packet, r.file, r.block, *item) : 0;
      if (n == 0) n = BuildResend(packet, r.file, r.block, *item);
      if (n < 0) {
        end_code = ERROR_SHARING_VIOLATION;
        break;
      }
      staged[queued++] = brelk::Datagram{packet, static_cast<size_t>(n)};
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
    if (send_failed && ToOneReceiver(to)) {
      OnUnicastFailed(brelk::SenderActions::Kind::kResend, to);
      return true;
    }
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
