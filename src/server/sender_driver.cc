// The driver of the sender's core: the reply-receive thread and the timer
// thread feed it, and what it asks for is carried out here, outside its
// lock.
#include <algorithm>

#include "platform/debug_output.h"
#include "server/multicast_server.h"

using brelk::SenderActions;
using brelk::SockAddr;

int CMultiCastServer::ReplyThreadProc(CMultiCastServer *server) {
  if (server == nullptr) return 0;
  CMultiCastServer &s = *server;
  brelk::Platform &p = server->m_Platform;
  // The longest reply is a master's range request, one frame's worth;
  // longer datagrams are judged by their first bytes.
  uint8_t buf[brelk::RANGES_MAX_SIZE];
  SenderActions a;
  for (;;) {
    if (s.Stopped()) return 0;
    SockAddr from;
    int n = p.ReceiveFrom(s.m_ReplySocket, buf, sizeof(buf), &from);
    if (n < 0) return 0;
    // A stop wakes this thread with a datagram of its own: nothing that
    // arrives after the stop is handled.
    if (s.Stopped()) return 0;
    a.Clear();
    {
      std::lock_guard<std::mutex> lock(s.m_CoreLock);
      s.m_Core.OnDatagram(brelk::Bytes(buf, static_cast<size_t>(n)), from, p.NowMs(), &a);
    }
    s.WakeTimer();
    s.CarryOut(a);
  }
}

int CMultiCastServer::WatchThreadProc(CMultiCastServer *server) {
  if (server == nullptr) return 0;
  CMultiCastServer &s = *server;
  brelk::Platform &p = server->m_Platform;
  SenderActions a;
  for (;;) {
    a.Clear();
    {
      std::unique_lock<std::mutex> lock(s.m_CoreLock);
      for (;;) {
        if (s.Stopped()) return 0;
        const uint64_t now = p.NowMs();
        const uint64_t due = s.m_Core.next_deadline();
        if (due <= now) {
          s.m_Core.OnTimer(now, &a);
          break;
        }
        if (due == UINT64_MAX && s.m_Core.ended()) return 0;
        // A reply or a stop may move the deadline: they wake this wait.
        const uint64_t wait = std::min<uint64_t>(due - now, 1000);
        s.m_CoreWake.wait_for(lock, p.RealDuration(static_cast<uint32_t>(wait)));
      }
    }
    s.CarryOut(a);
  }
}

brelk::Announcements::Result CMultiCastServer::RunSequence(brelk::SenderCore::Sequence which) {
  brelk::Platform &p = m_Platform;
  SenderActions a;
  for (;;) {
    a.Clear();
    {
      std::unique_lock<std::mutex> lock(m_CoreLock);
      for (;;) {
        const brelk::Announcements &seq = m_Core.sequence(which);
        if (seq.result() != brelk::Announcements::Result::kBusy) return seq.result();
        const uint64_t now = p.NowMs();
        const uint64_t due = seq.deadline();
        if (due <= now) {
          m_Core.OnSequenceTimer(which, now, &a);
          break;
        }
        m_CoreWake.wait_for(lock, p.RealDuration(static_cast<uint32_t>(std::min<uint64_t>(due - now, 1000))));
      }
    }
    CarryOut(a);
  }
}

void CMultiCastServer::WakeTimer() {
  // Taking the lock orders the wake-up after a waiter's last look.
  { std::lock_guard<std::mutex> lock(m_CoreLock); }
  m_CoreWake.notify_all();
}

void CMultiCastServer::PassEnded() {
  // The directories once more, for receivers that missed the first copies.
  SendEmptyDirectories(false);
  SenderActions a;
  {
    std::lock_guard<std::mutex> lock(m_CoreLock);
    m_Core.SetRepairRate(m_SendRate.load());
    m_Core.PassEnded(m_Platform.NowMs(), &a);
  }
  WakeTimer();
  CarryOut(a);
}

void CMultiCastServer::EndTask(int code) {
  SenderActions a;
  {
    std::lock_guard<std::mutex> lock(m_CoreLock);
    m_Core.EndTask(code, &a);
  }
  CarryOut(a);
}

void CMultiCastServer::FailTask(int code) {
  SenderActions a;
  {
    std::lock_guard<std::mutex> lock(m_CoreLock);
    m_Core.FailTask(code, &a);
  }
  CarryOut(a);
}

int CMultiCastServer::FindClient(const SockAddr &address) {
  std::lock_guard<std::mutex> lock(m_CoreLock);
  return m_Core.table().Find(address);
}

int32_t CMultiCastServer::GetErrInfo(ERR_INFO *pInfo) {
  if (pInfo == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_CoreLock);
  return m_Core.table().FillErrInfo(pInfo);
}

void CMultiCastServer::CarryOut(const SenderActions &a) {
  for (const char *text : a.texts) brelk::DebugText(m_Platform, text);
  for (const SenderActions::Send &s : a.sends) {
    const bool beat = s.kind == SenderActions::Kind::kHeartbeat;
    const SockAddr &to = beat ? m_ReportSockAddr : s.to_group ? m_GroupSockAddr : s.to;
    if (!SendPacket(beat ? m_ReportSocket.load() : m_SendSocket.load(), s.bytes.data(), s.bytes.size(), to)) {
      if (!beat && ToOneReceiver(to)) {
        // An address that came from the network: its failure is its own.
        OnUnicastFailed(s.kind, s.to);
        continue;
      }
      // The sockets are closed now: what follows would fail as well.
      OnSendFailed(s.kind);
      break;
    }
  }
  const std::vector<SenderActions::Resend> &rs = a.resends;
  for (size_t i = 0; i < rs.size();) {
    const SockAddr &to = rs[i].to_group ? m_GroupSockAddr : rs[i].to;
    // Blocks asked for by range go out together, a batch at a time.
    size_t j = i + 1;
    if (rs[i].within_file) {
      while (j < rs.size() && rs[j].within_file && rs[j].to_group == rs[i].to_group &&
             rs[j].to == rs[i].to)
        ++j;
    }
    // True when the resend ended the task.
    const bool ended = rs[i].within_file ? ResendBlocks(std::span(rs).subspan(i, j - i), to)
                                         : ResendBlock(rs[i].file, rs[i].block, to);
    if (ended) break;
    i = j;
  }
  for (const SenderActions::NameAnswer &n : a.names) SendNames(n.first, n.last);
  if (!a.ending.empty()) CarryOutEnding(a.ending);
}

void CMultiCastServer::OnUnicastFailed(SenderActions::Kind kind, const SockAddr &to) {
  switch (kind) {
    case SenderActions::Kind::kAppoint:
      brelk::DebugText(m_Platform, "\nSend Packet to Master Failed When Master is TRUE!");
      break;
    case SenderActions::Kind::kRelease:
      brelk::DebugText(m_Platform, "\nBrelk-----Send Packet to Master Failed When Master is FALSE!");
      break;
    case SenderActions::Kind::kNotMaster:
      brelk::DebugText(m_Platform, "\nBrelk-----Send to Master Failed!\n");
      break;
    case SenderActions::Kind::kTaskAgain:
      brelk::DebugText(m_Platform, "\nBrelk-----Send Task Again Failed!\n");
      break;
    default:
      brelk::DebugText(m_Platform, "\nBrelk-----Send file or directory information failed\n");
      break;
  }
  brelk::DebugCause(m_Platform);
  SenderActions more;
  {
    std::lock_guard<std::mutex> lock(m_CoreLock);
    m_Core.UnicastFailed(kind, to, m_Platform.NowMs(), &more);
  }
  WakeTimer();
  // What follows (the next master's appointment, or the end of the task)
  // may fail in turn; each failure leaves out one more receiver of the
  // table for good, so this goes at most MAX_CLIENTS deep.
  CarryOut(more);
}

void CMultiCastServer::OnSendFailed(SenderActions::Kind kind) {
  SenderActions more;
  if (kind == SenderActions::Kind::kCollect || kind == SenderActions::Kind::kServerOs ||
      kind == SenderActions::Kind::kTask || kind == SenderActions::Kind::kStop) {
    // One lost copy of an announcement is no failure yet.
    std::lock_guard<std::mutex> lock(m_CoreLock);
    m_Core.SendFailed(kind, m_Platform.NowMs(), &more);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_CoreLock);
    m_Core.SendFailed(kind, m_Platform.NowMs(), &more);
  }
  WakeTimer();
  switch (kind) {
    case SenderActions::Kind::kFinish:
      brelk::DebugText(m_Platform, "\nBrelk-----Send Finish CMD Failed\n");
      brelk::DebugCause(m_Platform);
      break;
    case SenderActions::Kind::kHeartbeat:
      brelk::DebugText(m_Platform, "\nBrelk-----Send Report Data Failed!\n");
      brelk::DebugCause(m_Platform);
      CloseAllOnFailure();
      CarryOutEnding(more.ending);
      return;
    default:
      break;
  }
  CloseAllOnFailure();
}

void CMultiCastServer::CarryOutEnding(const brelk::TaskEnding &e, const std::function<void()> &between) {
  if (e.stop) SendStop();
  if (between) between();
  if (e.codes.empty()) return;
  RaiseStop();
  for (int32_t code : e.codes) Post(WM_TRANS_END, static_cast<uintptr_t>(code), 0);
  m_Platform.SleepMs(10);
}
