// Repair after the data pass: resending the block a master asks for, and the
// watch that keeps the master scheme moving when replies stall.
#include <cstring>

#include "platform/debug_output.h"
#include "server/multicast_server.h"

using brelk::GetPlatform;

bool CMultiCastServer::ResendBlock() {
  int end_code = 0;
  const FileRecord *sent_item = nullptr;
  {
    // The reply thread and the watch thread both resend; one at a time.
    std::lock_guard<std::mutex> lock(m_ResendLock);
    brelk::DebugText("\nBrelk-----Send file to client\n");
    const uint32_t ack_file = m_AckFile;
    const uint32_t ack_block = m_AckBlock;
    if (ack_file < 1 || ack_file > m_FileCount || ack_file > m_FileList.size()) {
      // No such file in this task: nothing can be sent for it.
      brelk::DebugText("\nBrelk-----Resend request for an unknown file ignored\n");
      return false;
    }
    brelk::WriteU32(m_ResendPacket + brelk::DATA_FILE_OFFSET, ack_file);
    brelk::WriteU32(m_ResendPacket + brelk::DATA_BLOCK_OFFSET, ack_block);
    if (ack_file != m_LastResent || m_FileOpen == 0) {
      m_CurrentResendItem = m_FileList[ack_file - 1];
      std::memcpy(m_ResendPacket + brelk::DATA_NAME_OFFSET, m_CurrentResendItem->RelativeName,
                  brelk::NAME_FIELD_SIZE);
      brelk::WriteU32(m_ResendPacket + brelk::DATA_NAME_LENGTH_OFFSET,
                      static_cast<uint32_t>(m_CurrentResendItem->RelativeNameLength));
      m_File.reset();
      m_FileOpen = 0;
      m_File = GetPlatform()->OpenFile(reinterpret_cast<const char *>(m_CurrentResendItem->FullPath),
                                       brelk::FileMode::kRead);
      if (!m_File) {
        end_code = ERROR_SHARING_VIOLATION;
      } else {
        const uint64_t size = m_CurrentResendItem->Stamp.size;
        brelk::WriteU32(m_ResendPacket + brelk::DATA_LAST_BLOCK_OFFSET,
                        static_cast<uint32_t>(size / brelk::BLOCK_SIZE));
        brelk::WriteU16(m_ResendPacket + brelk::DATA_LAST_LENGTH_OFFSET,
                        static_cast<uint16_t>(size % brelk::BLOCK_SIZE));
        m_FileOpen = 1;
      }
    }
    // Every resend, also from the file kept open, serves the version the
    // receivers got in the pass, or none.
    if (end_code == 0 && !SameAsSelected(*m_CurrentResendItem, *m_File)) {
      brelk::DebugText("\nBrelk-----File changed since it was selected, task ended!\n");
      m_File.reset();
      m_FileOpen = 0;
      end_code = ERROR_SHARING_VIOLATION;
    }
    if (end_code == 0) {
      int64_t got = m_File->ReadAt(static_cast<uint64_t>(ack_block) * brelk::BLOCK_SIZE,
                                   m_ResendPacket + brelk::DATA_HEADER_SIZE, brelk::BLOCK_SIZE);
      if (got < 0) {
        end_code = ERROR_SHARING_VIOLATION;
      } else {
        m_ResendLength = brelk::DATA_HEADER_SIZE + static_cast<size_t>(got);
        std::memcpy(m_ResendBuffer, m_ResendPacket, m_ResendLength);
        brelk::SockAddr to = m_GroupSockAddr;
        if (m_RetryCycle == 1) {
          int master = m_Master;
          if (master >= 0 && master < m_ClientCount) to = m_Clients[master].Address;
        }
        if (!SendPacket(m_SendSocket, m_ResendBuffer, m_ResendLength, to)) {
          brelk::DebugText("\nBrelk-----Send file or directory information failed\n");
          end_code = ERROR_SHARING_VIOLATION;
        } else {
          m_LastResent = ack_file;
          sent_item = m_CurrentResendItem;
        }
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

int CMultiCastServer::WatchThreadProc(CMultiCastServer *server) {
  if (server == nullptr) return 0;
  CMultiCastServer &s = *server;
  uint32_t last_file = 0, last_block = 0;
  int start_count = 0, stall_count = 0, release_count = 0, silent_count = 0, restart_count = 0;

  s.m_WorkerWake.Wait(1000);
  for (;;) {
    if (s.Stopped()) return 0;
    MasterView v = s.ViewMaster();
    if (v.ack_file == 0 && v.ack_block == 0) {
      if (start_count > 3) {
        // The appointed receiver never answered (it may have died during
        // the pass). It is given up, so that it is listed, and the next
        // receiver still owed a turn is tried; only when nobody is left does
        // the whole repair end as timed out.
        if (!s.GiveUpOnMaster(v.turn)) {
          s.EndTask(ERROR_TIMEOUT);
          return 0;
        }
        start_count = 0;
        continue;
      }
      if (s.AppointFirstMaster() == 8) return 0;
      ++start_count;
      s.m_WorkerWake.Wait(500);
      v = s.ViewMaster();
    }
    const uint32_t ack_file = v.ack_file;
    const uint32_t ack_block = v.ack_block;
    if (last_file != 0 && ack_file == last_file && ack_block == last_block) {
      if (ack_file > s.m_FileCount) {
        if (v.answered) {
          ++release_count;
          if (release_count >= 2 && release_count <= 3) {
            if (s.RenotifyMaster(v.turn, 0) == 8) return 0;
          } else if (release_count >= 4) {
            if (s.MoveOnFrom(v.turn, false) == 8) return 0;
            release_count = 0;
            continue;
          }
        } else {
          release_count = 0;
          if (s.RenotifyMaster(v.turn, 1) == 8) return 0;
          ++silent_count;
          if (silent_count > 8) {
            if (s.MoveOnFrom(v.turn, true) == 8) return 0;
            silent_count = 0;
            continue;
          }
        }
      } else {
        silent_count = 0;
        ++stall_count;
        if (stall_count >= 2 && stall_count <= 8) {
          // A resend lost on its way is asked for again at every check, not
          // only at the first: on a lossy link two losses in a row are common
          // enough to make a master look stuck when it only missed answers.
          if (s.ResendBlock()) return 0;
        } else if (stall_count > 8) {
          if (v.none_complete == 1) {
            if (restart_count > 2) {
              s.EndTask(ERROR_TIMEOUT);
              return 0;
            }
            ++restart_count;
            last_file = 0;
            last_block = 0;
            if (v.client_count == 1) {
              s.GiveUpOnMaster(v.turn);
              s.EndTask(ERROR_TIMEOUT);
              return 0;
            }
            if (s.MoveOnFrom(v.turn, true) == 8) return 0;
          } else {
            if (v.client_count >= 1 && v.master < v.client_count) {
              if (s.MoveOnFrom(v.turn, true) == 8) return 0;
            }
            last_file = 1;
            last_block = 0;
            stall_count = 0;
          }
        }
      }
    } else {
      last_file = ack_file;
      last_block = ack_block;
      stall_count = 0;
    }
    s.m_WorkerWake.Wait(WATCH_TICK);
  }
}
