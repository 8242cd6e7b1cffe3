// The stop of a task.
#include "platform/debug_output.h"
#include "server/multicast_server.h"


void CMultiCastServer::StopTask() {
  brelk::SenderActions a;
  {
    std::lock_guard<std::mutex> lock(m_CoreLock);
    m_Core.StopTask(&a);
  }
  CarryOut(a);
}

void CMultiCastServer::SendStop() {
  brelk::Platform *p = &m_Platform;
  std::lock_guard<std::mutex> one_at_a_time(m_StopLock);
  RaiseStop();
  {
    std::lock_guard<std::mutex> lock(m_CoreLock);
    m_Core.StartStopCopies(p->NowMs());
  }
  if (RunSequence(brelk::SenderCore::Sequence::kStop) == brelk::Announcements::Result::kFailed) {
    brelk::DebugText(m_Platform, "\nBrelk-----Send Stop packet Failed!\n");
    brelk::DebugCause(m_Platform);
    CloseAllOnFailure();
  }
  WakeReplyThread();
  p->SleepMs(10);
  Post(WM_TRANS_END, 0, 0);
  p->SleepMs(10);
}

void CMultiCastServer::WakeReplyThread() {
  // The reply thread blocks in its receive: one datagram without the magic
  // to its own port lets it see the raised flag. A closed socket has woken it
  // already.
  uint32_t self = m_LocalAddr != 0 ? m_LocalAddr : brelk::ParseIpv4("127.0.0.1");
  uint8_t nudge = 0;
  SendPacket(m_SendSocket, &nudge, 1,
             brelk::SockAddr{self, static_cast<uint16_t>(m_Port + brelk::REPLY_PORT_OFFSET)});
}

int32_t CMultiCastServer::StopSend() {
  StopTask();
  return 1;
}
