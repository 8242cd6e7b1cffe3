// The heartbeat, the end-of-pass announcement and the stop of a task.
#include "platform/debug_output.h"
#include "server/multicast_server.h"

using brelk::GetPlatform;

int CMultiCastServer::ReportThreadProc(CMultiCastServer *server) {
  if (server == nullptr) return 0;
  CMultiCastServer &s = *server;
  uint8_t packet[brelk::REPORT_SIZE];
  size_t n = brelk::EncodeReport(packet);
  for (;;) {
    if (s.Stopped()) return 0;
    if (!s.SendPacket(s.m_ReportSocket, packet, n, s.m_ReportSockAddr)) {
      brelk::DebugText("\nBrelk-----Send Report Data Failed!\n");
      s.CloseAllOnFailure();
      s.Post(WM_TRANS_END, ERR_SEND_FAILED, 0);
      return 0;
    }
    // A stop or a teardown cuts the pause short; the flag decides then.
    s.m_WorkerWake.Wait(brelk::REPORT_INTERVAL);
  }
}

void CMultiCastServer::SendFinish() {
  uint8_t packet[brelk::FINISH_SIZE];
  size_t n = brelk::EncodeFinish(packet, 0);
  for (int i = 0; i < 3; ++i) {
    if (!SendPacket(m_SendSocket, packet, n, m_GroupSockAddr)) {
      brelk::DebugText("\nBrelk-----Send Finish CMD Failed\n");
      CloseAllOnFailure();
      return;
    }
    m_Platform.SleepMs(10);
  }
}

void CMultiCastServer::StopTask() {
  brelk::Platform *p = &m_Platform;
  RaiseStop();
  m_WorkerWake.Set();
  uint8_t packet[brelk::STOP_SIZE];
  size_t n = brelk::EncodeHeader(packet, brelk::PKT_STOP);
  int failed = 0;
  for (int i = 0; i < 3; ++i) {
    if (!SendPacket(m_SendSocket, packet, n, m_GroupSockAddr)) ++failed;
    p->SleepMs(10);
  }
  if (failed == 3) {
    brelk::DebugText("\nBrelk-----Send Stop packet Failed!\n");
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
