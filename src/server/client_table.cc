// The reply-receive thread, the client table and the master scheme: who is
// master, who still lacks data, and how a task ends.
#include <algorithm>

#include "platform/debug_output.h"
#include "server/multicast_server.h"

using brelk::GetPlatform;
using brelk::SockAddr;

int CMultiCastServer::ReplyThreadProc(CMultiCastServer *server) {
  if (server == nullptr) return 0;
  CMultiCastServer &s = *server;
  brelk::Platform *p = GetPlatform();
  // The longest reply is 11 bytes; longer datagrams are judged by those.
  uint8_t buf[brelk::ACK_SIZE];
  for (;;) {
    if (s.Stopped()) return 0;
    SockAddr from;
    int n = p->ReceiveFrom(s.m_ReplySocket, buf, sizeof(buf), &from);
    if (n < 0) return 0;
    // A stop wakes this thread with a datagram of its own: nothing that
    // arrives after the stop is handled.
    if (s.Stopped()) return 0;
    brelk::Bytes d(buf, static_cast<size_t>(n));
    if (!brelk::HasMagic(d)) continue;
    switch (brelk::PacketTypeOf(d)) {
      case brelk::PKT_CLIENT: {
        uint8_t is_nt;
        if (!brelk::DecodeClient(d, &is_nt)) break;
        brelk::DebugText("\nOne Client!\n");
        s.AddClient(from);
        break;
      }
      case brelk::PKT_ACK: {
        brelk::AckPacket ack;
        if (!brelk::DecodeAck(d, &ack)) break;
        int master = s.m_Master;
        bool from_master = master >= 0 && master < s.m_ClientCount &&
                           s.m_Clients[master].Address.addr == from.addr;
        if (from_master) {
          // Only the master's request moves the position that the watch
          // follows and the resend serves: an acknowledgement from anyone
          // else (a former master, a stray or forged datagram) would make
          // the watch take a master that never answered for one that had.
          s.m_AckFile = ack.file;
          s.m_AckBlock = ack.block;
          s.m_MasterAnswered = true;
          if (ack.file > s.m_FileCount) {
            s.m_NoneComplete = 0;
            if (s.NotifyMaster(0, 0) == 8) return 1;
          } else if (s.ResendBlock()) {
            // The resend ended the task.
            return 0;
          }
        } else if (ack.file > s.m_FileCount) {
          s.ReplyNotMaster(from, 1);
        } else {
          s.ReplyNotMaster(from, 0);
          int i = s.FindClient(from);
          // A receiver written off for losing too much keeps that code and
          // is not owed a retry.
          if (i < s.m_ClientCount && s.m_Clients[i].Code != ERR_TOO_MANY_LOST) {
            s.m_Clients[i].Incomplete = 1;
            s.m_Clients[i].Code = ERROR_TIMEOUT;
            s.m_SomeIncomplete = 1;
          }
        }
        break;
      }
      case brelk::PKT_FINISH: {
        uint8_t status;
        if (!brelk::DecodeFinish(d, &status)) break;
        if (status != 0) {
          int i = s.FindClient(from);
          if (i < s.m_ClientCount) {
            s.m_Clients[i].Code = ERROR_DISK_FULL;
            if (s.m_ClientCount == 1) {
              s.EndTask(0);
              return 0;
            }
          }
        } else {
          int master = s.m_Master;
          if (master >= 0 && master < s.m_ClientCount &&
              s.m_Clients[master].Address.addr == from.addr) {
            s.m_Clients[master].Incomplete = 0;
            s.m_Clients[master].Code = 0;
            s.m_Master = s.SelectNextMaster(master);
            if (s.NotifyMaster(1, 0) == 8) return 1;
          }
        }
        break;
      }
      case brelk::PKT_ANSWER: {
        uint32_t lost;
        if (!brelk::DecodeAnswer(d, &lost)) break;
        s.OnAnswer(from, lost);
        // A master that missed every end-of-pass announcement answers only
        // when appointed; written off for losing too much, it gives up its
        // turn at once rather than being repaired and then cleared.
        int master = s.m_Master;
        if (s.m_RepairStarted && master >= 0 && master < s.m_ClientCount &&
            s.m_Clients[master].Address.addr == from.addr &&
            s.m_Clients[master].Code == ERR_TOO_MANY_LOST) {
          s.m_Master = s.SelectNextMaster(master);
          if (s.NotifyMaster(1, 0) == 8) return 1;
        }
        break;
      }
      default:
        break;
    }
    s.m_LastMaster = s.m_Master.load();
  }
}

void CMultiCastServer::AddClient(const SockAddr &address) {
  int n = m_ClientCount;
  if (FindClient(address) < n) return;
  if (n >= MAX_CLIENTS) {
    brelk::DebugText("\nBrelk-----Client table full, client refused!\n");
    return;
  }
  CLIENT_RECORD &c = m_Clients[n];
  c.Address = address;
  c.Settled = 0;
  c.Incomplete = 0;
  c.Code = 0;
  m_ClientCount.store(n + 1, std::memory_order_release);
}

int CMultiCastServer::FindClient(const SockAddr &address) const {
  int n = m_ClientCount.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (m_Clients[i].Address.addr == address.addr) return i;
  }
  return n;
}

void CMultiCastServer::OnAnswer(const SockAddr &address, uint32_t lost) {
  int i = FindClient(address);
  if (i >= m_ClientCount) return;
  if (lost == 0) {
    m_Clients[i].Settled = 1;
    return;
  }
  uint32_t total = m_TotalBlocks;
  if (total != 0 && static_cast<double>(lost) / static_cast<double>(total) > LOSS_RATIO_LIMIT) {
    m_Clients[i].Settled = 1;
    m_Clients[i].Code = ERR_TOO_MANY_LOST;
  }
}

int CMultiCastServer::SelectNextMaster(int after) {
  const int n = m_ClientCount.load(std::memory_order_acquire);
  if (m_RetryCycle == 0) {
    if (after == n - 1) {
      m_RetryCycle = 1;
      after = 0;
    } else {
      for (int i = std::max(after + 1, 0); i < n; ++i) {
        if (m_Clients[i].Code == 0 && m_Clients[i].Settled == 0) return i;
      }
      m_RetryCycle = 1;
      if (m_SomeIncomplete == 0) return n;
      after = 0;
    }
  }
  const int s = after;
  if (s == n - 1) return n;
  bool any = false;
  for (int i = std::max(s + 1, 0); i < n && !any; ++i) any = m_Clients[i].Incomplete == 1;
  if (!any) return n;
  for (int i = s == 0 ? 0 : std::max(s + 1, 0); i < n; ++i) {
    if (m_Clients[i].Incomplete == 1) return i;
  }
  return n;
}

int CMultiCastServer::NotifyMaster(int isMaster, int checkCode) {
  int master = m_Master;
  const int n = m_ClientCount.load(std::memory_order_acquire);
  if (master < 0 || master >= n) {
    EndTask(0);
    return 8;
  }
  if (isMaster == 1 && checkCode == 1 && m_Clients[master].Code != 0) {
    m_Clients[master].Code = ERROR_TIMEOUT;
    master = SelectNextMaster(master);
    m_Master = master;
    if (master >= n) {
      EndTask(0);
      return 8;
    }
  }
  const SockAddr master_addr = m_Clients[master].Address;
  if (isMaster == 1) m_MasterAnswered = false;
  uint8_t packet[brelk::MASTER_SIZE];
  size_t len = brelk::EncodeMaster(packet, static_cast<uint32_t>(isMaster));
  if (!SendPacket(m_SendSocket, packet, len, master_addr)) {
    if (isMaster == 1) {
      StopTask();
      CloseAllOnFailure();
      brelk::DebugText("\nSend Packet to Master Failed When Master is TRUE!");
      // The stop above reported only 0; the host must learn of the failure.
      Post(WM_TRANS_END, ERR_SEND_FAILED, 0);
    } else {
      brelk::DebugText("\nBrelk-----Send Packet to Master Failed When Master is FALSE!");
      CloseAllOnFailure();
    }
  }
  return 1;
}

void CMultiCastServer::ReplyNotMaster(const SockAddr &address, int complete) {
  uint8_t packet[brelk::NOT_MASTER_SIZE];
  size_t len = brelk::EncodeNotMaster(packet, static_cast<uint8_t>(complete),
                                      static_cast<uint8_t>(m_RetryCycle.load()));
  if (!SendPacket(m_SendSocket, packet, len, address)) {
    brelk::DebugText("\nBrelk-----Send to Master Failed!\n");
    CloseAllOnFailure();
  }
}

void CMultiCastServer::EndTask(int code) {
  if (code != 0) StopTask();
  RaiseStop();
  Post(WM_TRANS_END, static_cast<uintptr_t>(code), 0);
  // An end that looks normal after the sockets failed is not one.
  if (code == 0 && m_SocketFailure == 1) Post(WM_TRANS_END, ERR_SEND_FAILED, 0);
  GetPlatform()->SleepMs(10);
}

void CMultiCastServer::GiveUpOnMaster() {
  int master = m_Master;
  if (master < 0 || master >= m_ClientCount) return;
  m_Clients[master].Incomplete = 1;
  m_Clients[master].Code = ERROR_TIMEOUT;
  m_SomeIncomplete = 1;
}

bool CMultiCastServer::HasFirstTurnCandidate() const {
  const int n = std::min(m_ClientCount.load(), MAX_CLIENTS);
  for (int i = 0; i < n; ++i)
    if (m_Clients[i].Code == 0 && m_Clients[i].Settled == 0) return true;
  return false;
}

int CMultiCastServer::MoveOnToNextMaster() {
  m_Master = SelectNextMaster(m_Master);
  return NotifyMaster(1, 0);
}

int32_t CMultiCastServer::GetErrInfo(ERR_INFO *pInfo) {
  if (pInfo == nullptr) return 0;
  int n = std::min(m_ClientCount.load(std::memory_order_acquire), MAX_CLIENTS);
  int32_t count = 0;
  for (int i = 0; i < n; ++i) {
    int32_t code = m_Clients[i].Code;
    if (code == 0) continue;
    pInfo->Entries[count].dwClientAddr = m_Clients[i].Address.addr;
    pInfo->Entries[count].nCode = code;
    ++count;
  }
  pInfo->nCount = count;
  return count;
}
