// The reply-receive thread, the client table and the master scheme: who is
// master, who still lacks data, and how a task ends.
#include <algorithm>

#include "platform/debug_output.h"
#include "server/multicast_server.h"

using brelk::GetPlatform;
using brelk::SockAddr;

namespace {

// What a code says about a receiver, for the rule that a code is only ever
// replaced by one that says more. 1460 is the sender's own mark that the
// receiver was slow or silent and is owed another turn: its completion
// clears it. 1 (too much lost) is the sender's verdict, and a failure the
// receiver reported about itself (112) is its own last word; no later
// reply, from it or about it, takes either back.
int Weight(int32_t code) {
  switch (code) {
    case 0:
      return 0;
    case ERROR_TIMEOUT:
      return 1;
    case ERR_TOO_MANY_LOST:
      return 2;
    default:
      return 3;
  }
}

}  // namespace

int CMultiCastServer::ReplyThreadProc(CMultiCastServer *server) {
  if (server == nullptr) return 0;
  CMultiCastServer &s = *server;
  brelk::Platform *p = &server->m_Platform;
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
    // Each reply is judged and the table changed under m_MasterLock; what
    // it calls for (a packet, a resend, the end) is done after.
    MasterOrder order;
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
        enum { kNone, kResend, kNotMaster } next = kNone;
        uint8_t complete = 0, retry = 0;
        {
          std::lock_guard<std::mutex> lock(s.m_MasterLock);
          if (s.IsMasterLocked(from)) {
            // Only the master's request moves the position that the watch
            // follows and the resend serves: an acknowledgement from anyone
            // else (a former master, a stray or forged datagram) would make
            // the watch take a master that never answered for one that had.
            s.m_AckFile = ack.file;
            s.m_AckBlock = ack.block;
            s.m_MasterAnswered = true;
            if (ack.file > s.m_FileCount) {
              s.m_NoneComplete = 0;
              order = s.PrepareNotifyLocked(0, 0);
            } else {
              next = kResend;
            }
          } else {
            next = kNotMaster;
            complete = ack.file > s.m_FileCount ? 1 : 0;
            const int i = s.FindClient(from);
            // A receiver written off for losing too much, or failed by its
            // own word, keeps that code and is not owed a retry.
            if (complete == 0 && i < s.m_ClientCount &&
                Weight(s.m_Clients[i].Code) <= Weight(ERROR_TIMEOUT)) {
              s.m_Clients[i].Incomplete = 1;
              s.RaiseCodeLocked(i, ERROR_TIMEOUT);
              s.m_SomeIncomplete = 1;
            }
            retry = static_cast<uint8_t>(s.m_RetryCycle.load());
          }
        }
        if (next == kNotMaster) s.ReplyNotMaster(from, complete, retry);
        // The resend ended the task.
        if (next == kResend && s.ResendAsked()) return 0;
        break;
      }
      case brelk::PKT_FINISH: {
        uint8_t status;
        if (!brelk::DecodeFinish(d, &status)) break;
        bool only_one_failed = false;
        {
          std::lock_guard<std::mutex> lock(s.m_MasterLock);
          if (status != 0) {
            const int i = s.FindClient(from);
            if (i < s.m_ClientCount) {
              s.RaiseCodeLocked(i, ERROR_DISK_FULL);
              only_one_failed = s.m_ClientCount == 1;
            }
          } else if (s.IsMasterLocked(from)) {
            // The master lacks nothing: its turn is over, and a mark that it
            // was owed one goes with it. A failure it reported stays.
            CLIENT_RECORD &c = s.m_Clients[s.m_Master];
            c.Incomplete = 0;
            if (c.Code == ERROR_TIMEOUT) c.Code = 0;
            s.SetMasterLocked(s.SelectNextMasterLocked(s.m_Master));
            order = s.PrepareNotifyLocked(1, 0);
          }
        }
        if (only_one_failed) {
          s.EndTask(0);
          return 0;
        }
        break;
      }
      case brelk::PKT_ANSWER: {
        uint32_t lost;
        if (!brelk::DecodeAnswer(d, &lost)) break;
        std::lock_guard<std::mutex> lock(s.m_MasterLock);
        const bool written_off = s.OnAnswerLocked(from, lost);
        // A master that missed every end-of-pass announcement answers only
        // when appointed; written off for losing too much, it gives up its
        // turn at once rather than being repaired and then cleared.
        if (written_off && s.IsMasterLocked(from)) {
          s.SetMasterLocked(s.SelectNextMasterLocked(s.m_Master));
          order = s.PrepareNotifyLocked(1, 0);
        }
        break;
      }
      default:
        break;
    }
    if (s.CarryOut(order) == 8) return 1;
    std::lock_guard<std::mutex> lock(s.m_MasterLock);
    s.m_LastMaster = s.m_Master.load();
  }
}

void CMultiCastServer::AddClient(const SockAddr &address) {
  {
    std::lock_guard<std::mutex> lock(m_MasterLock);
    int n = m_ClientCount;
    if (FindClient(address) < n) return;
    if (n < MAX_CLIENTS) {
      CLIENT_RECORD &c = m_Clients[n];
      c.Address = address;
      c.Settled = 0;
      c.Incomplete = 0;
      c.Code = 0;
      m_ClientCount.store(n + 1, std::memory_order_release);
      return;
    }
  }
  brelk::DebugText("\nBrelk-----Client table full, client refused!\n");
}

int CMultiCastServer::FindClient(const SockAddr &address) const {
  int n = m_ClientCount.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (m_Clients[i].Address.addr == address.addr) return i;
  }
  return n;
}

bool CMultiCastServer::IsMasterLocked(const SockAddr &address) const {
  // Until the task's first appointment m_Master still names the last
  // task's master, or index 0: there is no master yet.
  const int master = m_Master;
  return m_RepairStarted && master >= 0 && master < m_ClientCount && m_Clients[master].Address.addr == address.addr;
}

void CMultiCastServer::RaiseCodeLocked(int i, int32_t code) {
  if (Weight(code) > Weight(m_Clients[i].Code)) m_Clients[i].Code = code;
}

void CMultiCastServer::SetMasterLocked(int master) {
  m_Master = master;
  ++m_MasterTurn;
}

void CMultiCastServer::OnAnswer(const SockAddr &address, uint32_t lost) {
  std::lock_guard<std::mutex> lock(m_MasterLock);
  OnAnswerLocked(address, lost);
}

bool CMultiCastServer::OnAnswerLocked(const SockAddr &address, uint32_t lost) {
  int i = FindClient(address);
  if (i >= m_ClientCount) return false;
  if (lost == 0) {
    m_Clients[i].Settled = 1;
    return false;
  }
  uint32_t total = m_TotalBlocks;
  if (total != 0 && static_cast<double>(lost) / static_cast<double>(total) > LOSS_RATIO_LIMIT) {
    m_Clients[i].Settled = 1;
    RaiseCodeLocked(i, ERR_TOO_MANY_LOST);
    return true;
  }
  return false;
}

int CMultiCastServer::SelectNextMaster(int after) {
  std::lock_guard<std::mutex> lock(m_MasterLock);
  return SelectNextMasterLocked(after);
}

int CMultiCastServer::SelectNextMasterLocked(int after) {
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
  MasterOrder order;
  {
    std::lock_guard<std::mutex> lock(m_MasterLock);
    order = PrepareNotifyLocked(isMaster, checkCode);
  }
  return CarryOut(order);
}

CMultiCastServer::MasterOrder CMultiCastServer::PrepareNotifyLocked(int isMaster, int checkCode) {
  MasterOrder order;
  int master = m_Master;
  const int n = m_ClientCount.load(std::memory_order_acquire);
  if (master < 0 || master >= n) {
    order.end = true;
    return order;
  }
  if (isMaster == 1 && checkCode == 1 && m_Clients[master].Code != 0) {
    RaiseCodeLocked(master, ERROR_TIMEOUT);
    master = SelectNextMasterLocked(master);
    SetMasterLocked(master);
    if (master >= n) {
      order.end = true;
      return order;
    }
  }
  if (isMaster == 1) m_MasterAnswered = false;
  order.send = true;
  order.isMaster = static_cast<uint32_t>(isMaster);
  order.to = m_Clients[master].Address;
  return order;
}

int CMultiCastServer::CarryOut(const MasterOrder &order) {
  if (order.end) {
    EndTask(0);
    return 8;
  }
  if (!order.send) return 1;
  uint8_t packet[brelk::MASTER_SIZE];
  size_t len = brelk::EncodeMaster(packet, order.isMaster);
  if (!SendPacket(m_SendSocket, packet, len, order.to)) {
    if (order.isMaster == 1) {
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
  ReplyNotMaster(address, complete, static_cast<uint8_t>(m_RetryCycle.load()));
}

void CMultiCastServer::ReplyNotMaster(const SockAddr &address, int complete, uint8_t retry) {
  uint8_t packet[brelk::NOT_MASTER_SIZE];
  size_t len = brelk::EncodeNotMaster(packet, static_cast<uint8_t>(complete), retry);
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
  m_Platform.SleepMs(10);
}

void CMultiCastServer::GiveUpOnMasterLocked() {
  int master = m_Master;
  if (master < 0 || master >= m_ClientCount) return;
  m_Clients[master].Incomplete = 1;
  RaiseCodeLocked(master, ERROR_TIMEOUT);
  m_SomeIncomplete = 1;
}

bool CMultiCastServer::HasFirstTurnCandidateLocked() const {
  const int n = std::min(m_ClientCount.load(), MAX_CLIENTS);
  for (int i = 0; i < n; ++i)
    if (m_Clients[i].Code == 0 && m_Clients[i].Settled == 0) return true;
  return false;
}

CMultiCastServer::MasterView CMultiCastServer::ViewMaster() {
  std::lock_guard<std::mutex> lock(m_MasterLock);
  MasterView v;
  v.ack_file = m_AckFile;
  v.ack_block = m_AckBlock;
  v.turn = m_MasterTurn;
  v.answered = m_MasterAnswered;
  v.none_complete = m_NoneComplete;
  v.master = m_Master;
  v.client_count = m_ClientCount;
  return v;
}

int CMultiCastServer::AppointFirstMaster() {
  MasterOrder order;
  {
    std::lock_guard<std::mutex> lock(m_MasterLock);
    m_RepairStarted = true;
    SetMasterLocked(SelectNextMasterLocked(-1));
    order = PrepareNotifyLocked(1, 1);
  }
  return CarryOut(order);
}

bool CMultiCastServer::GiveUpOnMaster(uint32_t turn) {
  std::lock_guard<std::mutex> lock(m_MasterLock);
  if (m_MasterTurn == turn) GiveUpOnMasterLocked();
  return HasFirstTurnCandidateLocked();
}

int CMultiCastServer::MoveOnFrom(uint32_t turn, bool give_up) {
  MasterOrder order;
  {
    std::lock_guard<std::mutex> lock(m_MasterLock);
    // Another thread has changed the master since the watch looked: what
    // the watch saw no longer holds, and its next look decides again.
    if (m_MasterTurn != turn) return 1;
    if (give_up) GiveUpOnMasterLocked();
    SetMasterLocked(SelectNextMasterLocked(m_Master));
    order = PrepareNotifyLocked(1, 0);
  }
  return CarryOut(order);
}

int CMultiCastServer::RenotifyMaster(uint32_t turn, int isMaster) {
  MasterOrder order;
  {
    std::lock_guard<std::mutex> lock(m_MasterLock);
    if (m_MasterTurn != turn) return 1;
    order = PrepareNotifyLocked(isMaster, 0);
  }
  return CarryOut(order);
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

bool CMultiCastServer::ResendAsked() {
  // In retry cycle 1 the resend goes to the master alone, otherwise to the
  // group.
  SockAddr to = m_GroupSockAddr;
  if (m_RetryCycle == 1) {
    int master = m_Master;
    if (master >= 0 && master < m_ClientCount) to = m_Clients[master].Address;
  }
  return ResendBlock(m_AckFile, m_AckBlock, to);
}
