// The receiver's outgoing side and end of life: the four replies, the end
// notification, the heartbeat watch and the teardown.
#include <algorithm>

#include "client/client_thread.h"
#include "client/heartbeat_filter.h"
#include "client/liveness_watch.h"
#include "client/multicast_client.h"
#include "platform/debug_output.h"

using brelk::DebugText;

namespace {

// The report socket is read every kReportDrainMs while a look is pending,
// at most kReportsPerDrain datagrams at a time, so that junk on the report
// group cannot fill its buffer between two looks and crowd the sender's
// heartbeat out.
constexpr uint32_t kReportDrainMs = 20;
constexpr int kReportsPerDrain = 4096;

}  // namespace

void CMultiCastClient::SendFinish(uint8_t result) {
  uint8_t pkt[brelk::FINISH_SIZE];
  size_t n = brelk::EncodeFinish(pkt, result);
  if (!m_Platform.SendTo(m_DataSocket, pkt, n, ReplyAddress())) {
    DebugText(m_Platform, "\nBrelk-----Client send finish Failed!\n");
    brelk::DebugCause(m_Platform);
    CloseAll();
  }
}

void CMultiCastClient::NotifyEnd(uintptr_t code, intptr_t lParam) {
  HWND wnd = m_HostWnd;
  if (wnd != nullptr) m_Platform.PostMessage(wnd, WM_TRANS_END, code, lParam);
}

int CMultiCastClient::LivenessThreadProc(CMultiCastClient *c) {
  if (c == nullptr) return 0;
  brelk::Platform *p = &c->m_Platform;
  // One byte more than a report, so that a longer datagram is not taken
  // for one.
  uint8_t buf[brelk::REPORT_SIZE + 1];
  // Only reports of the task's sender count (its address and the port of
  // its first report): another host's reports neither keep a receiver of a
  // vanished sender waiting nor bury the real one.
  brelk::HeartbeatFilter filter;
  filter.Start(c->m_PinnedAddr.load());
  bool seen = false;
  auto drain = [&] {
    for (int i = 0; i < kReportsPerDrain; ++i) {
      brelk::SockAddr from;
      const int n = p->ReceiveFrom(c->m_ReportSocket, buf, sizeof buf, &from);
      if (n <= 0) break;
      if (filter.Counts(brelk::Bytes(buf, static_cast<size_t>(n)), from)) seen = true;
    }
  };
  // Waits between looks end early at teardown; a task that has ended stops
  // the watch too, so a sender that goes quiet after the end is not reported.
  static const char *const kRetryTexts[] = {"\n Tget  Report1 @@@\n", "\n Tget  Report2 @@@\n",
                                            "\n Tget  Report3 @@@\n"};
  brelk::LivenessWatch watch;
  brelk::ReceiverOutcome::End lost;
  watch.Start(p->NowMs());
  for (;;) {
    const uint64_t due = watch.NextDeadline();
    if (due == brelk::LivenessWatch::kNever) return 0;
    if (watch.LookDue() && c->FinishedOrAborted()) return 0;
    const uint64_t now = p->NowMs();
    if (now < due) {
      const uint32_t wait = static_cast<uint32_t>(std::min<uint64_t>(due - now, UINT32_MAX));
      // The report of a lost sender is not called off by the teardown.
      if (watch.LookDue()) {
        drain();
        c->m_StopEvent->Wait(std::min(wait, kReportDrainMs));
      } else {
        p->SleepMs(wait);
      }
      continue;
    }
    if (watch.LookDue()) drain();
    const bool found = watch.LookDue() && seen;
    seen = false;
    int retry = 0;
    switch (watch.Step(now, found, &retry)) {
      case brelk::LivenessWatch::Verdict::kAlive:
        DebugText(*p, "\n Tget  Report @@@\n");
        break;
      case brelk::LivenessWatch::Verdict::kRetry:
        DebugText(*p, kRetryTexts[retry - 1]);
        break;
      case brelk::LivenessWatch::Verdict::kLost:
        // A task whose end has been told already is not ended again.
        if (!c->m_Outcome.Fail(ERR_SERVER_LOST, &lost)) return 0;
        c->SendFinish(1);
        break;
      case brelk::LivenessWatch::Verdict::kReportLost:
        c->NotifyEnd(lost);
        return 0;
      case brelk::LivenessWatch::Verdict::kNone:
        break;
    }
  }
}

void CMultiCastClient::CloseAll() {
  brelk::Platform *p = &m_Platform;
  if (!m_Closed.exchange(true)) {
    DebugText(m_Platform, "-------------CloseAll");
    SetAbort();
    if (m_StopEvent) m_StopEvent->Set();
    DebugText(m_Platform, "-------------Before WaitResult");
    // Closing the sockets first makes a worker blocked in a receive fail out
    // of it at once, so every worker can be waited for.
    brelk::Socket data = m_DataSocket.exchange(brelk::kNoSocket);
    if (data != brelk::kNoSocket) {
      if (!p->LeaveGroup(data, m_GroupMembership[0], m_GroupMembership[1]))
        DebugText(m_Platform, "\n@@-----setsockopt err in closeall\n");
      p->CloseSocket(data);
    }
    brelk::Socket report = m_ReportSocket.exchange(brelk::kNoSocket);
    if (report != brelk::kNoSocket) p->CloseSocket(report);
  }
  // On a worker (a failed PKT_FINISH) the release waits for the host's
  // DeInitClient: a worker never waits for itself or frees what others use.
  if (brelk::OnReceiverWorker() || !m_SetUp) return;
  Release();
}

void CMultiCastClient::Release() {
  brelk::Platform *p = &m_Platform;
  // The receive thread starts the liveness thread, so it is joined before
  // that handle is read.
  if (m_ReceiveThread) m_ReceiveThread->Join();
  if (m_WriteThread) m_WriteThread->Join();
  if (m_LivenessThread) m_LivenessThread->Join();
  DebugText(m_Platform, "-------------After WaitResult");
  p->SleepMs(10);
  if (m_SocketsStarted) {
    p->SocketCleanup();
    m_SocketsStarted = false;
  }
  m_ReceiveThread.reset();
  m_WriteThread.reset();
  m_LivenessThread.reset();
  m_Writer.Close();
  DestoryAll();
  m_SetUp = false;
}

void CMultiCastClient::DestoryAll() {
  DebugText(m_Platform, "-------------DestoryAll");
  // The receive thread's own (a new task), or it has ended (teardown).
  m_Core.ledger().Clear();
  // Also wakes the writer, which then sees the new task.
  m_WriteQueue.Clear();
}
