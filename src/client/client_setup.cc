// Set-up of the receiving side: the exports InitClient, StartReceive,
// StopReceive and DeInitClient, the socket set-up and the thread starts.
#include "client/client_thread.h"
#include "client/multicast_client.h"
#include "platform/debug_output.h"

using brelk::DebugText;

namespace {

// Room for the datagrams that arrive while the receive thread waits for a
// core or the disk: with ten receivers sharing two cores, 1 MiB (about 900
// datagrams) and even 4 MiB overflowed often, and every overflow costs a
// repair. Unprivileged, the system caps it (net.core.rmem_max); the result
// is not checked.
constexpr int kDataReceiveBuffer = 16 * 1048576;
// Room for a burst on the report group between two reads (see the
// liveness watch), not only for the sender's one heartbeat in five seconds.
constexpr int kReportReceiveBuffer = 256 * 1024;

}  // namespace

CMultiCastClient::CMultiCastClient(brelk::Platform &platform) : m_Platform(platform) {}

CMultiCastClient::~CMultiCastClient() {
  // A host that never called DeInitClient still gets its threads ended before
  // the members they use go away.
  if (m_SetUp) CloseAll();
}

int32_t CMultiCastClient::InitClient(HWND hWnd, uint32_t dwGroupAddr, int32_t nPort,
                                     uint32_t dwLocalAddr) {
  // A second InitClient without DeInitClient first tears the previous set-up
  // down, so that no worker is left with released members.
  if (m_SetUp) CloseAll();
  // The replies go to the port + 2: a port without that room would be cut
  // to another one.
  if (nPort < 0 || nPort > 65535 - brelk::REPLY_PORT_OFFSET) {
    DebugText(m_Platform, "\nBrelk-----Port out of range!\n");
    return 0;
  }
  m_GroupAddr = dwGroupAddr != 0 ? dwGroupAddr : brelk::ParseIpv4(brelk::DEFAULT_GROUP);
  m_Port = static_cast<uint32_t>(brelk::DEFAULT_PORT);
  if (nPort != 0) m_Port = static_cast<uint16_t>(nPort);
  m_HostWnd = hWnd;
  return InitSockets(dwLocalAddr);
}

int32_t CMultiCastClient::StartReceive() {
  if (!m_SetUp || m_Closed) return 1;
  // Receive and write threads of this set-up that still work on a task keep
  // the job; after a finished task a second pair replaces the first (which
  // is ending and is joined first).
  bool working = (m_ReceiveThread && !m_ReceiveDoneEvent->IsSet()) ||
                 (m_WriteThread && !m_WriteDoneEvent->IsSet());
  if (working && !FinishedOrAborted()) return 1;
  // The receive thread asks the write thread for the commit from its first
  // packet on; an ending writer of the previous pair must not answer.
  if (m_WriteThread) {
    m_WriteThread->Join();
    m_WriteThread.reset();
  }
  // The new write thread tells the end of a finished task again.
  m_Outcome.Reopen();
  m_Commit.SetWriterRunning(true);
  StartReceiveThread();
  StartWriteThread();
  return 1;
}

int32_t CMultiCastClient::StopReceive() { return 1; }

int32_t CMultiCastClient::DeInitClient() {
  CloseAll();
  // The workers have ended: names of earlier WM_TRANS_FILE messages go now.
  m_Files.ReleaseNames();
  return 1;
}

int32_t CMultiCastClient::InitSockets(uint32_t dwLocalAddr) {
  brelk::Platform *p = &m_Platform;
  m_LocalAddr = dwLocalAddr;
  StoreTargetPath(std::string());
  m_ReceiveDoneEvent = std::make_unique<brelk::Event>(m_Platform);
  m_WriteDoneEvent = std::make_unique<brelk::Event>(m_Platform);
  m_StopEvent = std::make_unique<brelk::Event>(m_Platform);
  m_Writer.EnterTask(m_TaskSerial);
  m_ServerIsNT = 1;
  m_IsNT = p->CheckPlatform();
  m_Closed = false;
  m_Finished = false;
  m_Abort = false;
  m_FileCount = 0;
  m_TotalBlocks = 0;
  m_DataSocket = brelk::kNoSocket;
  m_ReportSocket = brelk::kNoSocket;
  m_Outcome.Begin();
  m_Core.Reset(m_Port);
  m_PinnedAddr = 0;
  m_ReplyAddress = 0;
  m_GroupMembership[0] = m_GroupAddr;
  m_GroupMembership[1] = m_LocalAddr;

  // The first three steps only end the use of the socket layer; nothing of
  // this set-up is left to release, so a later DeInitClient does nothing.
  auto early_failure = [&](const char *text, bool cleanup) {
    DebugText(m_Platform, text);
brelk::DebugCause(m_Platform);
    if (m_DataSocket != brelk::kNoSocket) p->CloseSocket(m_DataSocket.exchange(brelk::kNoSocket));
    if (cleanup) p->SocketCleanup();
    m_Closed = true;
    return 0;
  };
  // From the bind on, a failure runs the whole teardown.
  auto failure = [&](const char *text) {
    DebugText(m_Platform, text);
brelk::DebugCause(m_Platform);
    CloseAll();
    return 0;
  };

  if (!p->SocketStartup()) return early_failure("\n@@-----MtftpSocket startup failed\n", false);
  m_DataSocket = p->OpenUdpSocket();
  if (m_DataSocket == brelk::kNoSocket) return early_failure("\n@@-----Create socket failed\n", true);
  if (!p->SetReuseAddress(m_DataSocket))
    return early_failure("\n@@-----setsockeopt failed\n", true);
  m_SocketsStarted = true;
  m_SetUp = true;
  // The data socket binds the any-address so that it gets both the group's
  // datagrams and the sender's unicast; dwLocalAddr picks the interface for
  // the membership and for multicast sends.
  if (!p->Bind(m_DataSocket, brelk::SockAddr{0, static_cast<uint16_t>(m_Port)}))
    return failure("\n@@-----Bind socket with sockaddr_in failed\n");
  p->SetReceiveBuffer(m_DataSocket, kDataReceiveBuffer);
  // Where the system has it; the core still sees datagram by datagram.
  p->EnableReceiveOffload(m_DataSocket);
  if (!p->SetMulticastInterface(m_DataSocket, m_LocalAddr))
    return failure("\n@@-----setsockeopt failed\n");
  if (!p->JoinGroup(m_DataSocket, m_GroupMembership[0], m_GroupMembership[1]))
    return failure("\n@@-----setsockopt add membership failed\n");
  if (!p->SetMulticastTtl(m_DataSocket, brelk::MULTICAST_TTL))
    return failure("\n@@-----setsockopt TTL failed\n");

  m_ReportSocket = p->OpenUdpSocket();
  if (m_ReportSocket == brelk::kNoSocket)
    return failure("\nBrelk------Create Receive Report Socket Failed!\n");
  if (!p->SetReuseAddress(m_ReportSocket))
    return failure("\nBrelk------Set Receive report Socket Resuse Address Failed!\n");
  if (!p->Bind(m_ReportSocket, brelk::SockAddr{0, static_cast<uint16_t>(brelk::REPORT_PORT)}))
    return failure("\nBrelk-----Bind Receive report socket with host Address Failed!\n");
  if (!p->SetMulticastInterface(m_ReportSocket, m_LocalAddr))
    return failure("\nBrelk-----Receive Report Socket Can not support MultiCast!\n");
  m_ReportMembership[0] = brelk::ParseIpv4(brelk::REPORT_GROUP);
  m_ReportMembership[1] = m_LocalAddr;
  if (!p->JoinGroup(m_ReportSocket, m_ReportMembership[0], m_ReportMembership[1]))
    return failure("\nBrelk-----Add Receive report IP to Membership failed\n");
  if (!p->SetMulticastTtl(m_ReportSocket, brelk::MULTICAST_TTL))
    return failure("\nBrelk-----Set Receive report Socket TTL Failed!\n");
  if (!p->SetReceiveBuffer(m_ReportSocket, kReportReceiveBuffer))
    return failure("\nBrelk-----Set Receive report Socket Buffer Failed!\n");
  // The liveness watch reads the report socket without waiting.
  if (!p->SetNonBlocking(m_ReportSocket))
    return failure("\nBrelk-----Set Receive report WSAAsyncSelect Failed!\n");
  return 1;
}

void CMultiCastClient::StartReceiveThread() {
  if (m_ReceiveThread) m_ReceiveThread->Join();
  m_ReceiveThread = m_Platform.StartThread(
      [this] { brelk::RunAsWorker([this] { ReceiveThreadProc(this); }); },
      brelk::ThreadPriority::kAboveNormal);
}

void CMultiCastClient::StartWriteThread() {
  if (m_WriteThread) m_WriteThread->Join();
  m_WriteThread = m_Platform.StartThread(
      [this] { brelk::RunAsWorker([this] { WriteThreadProc(this); }); },
      brelk::ThreadPriority::kNormal);
  if (!m_WriteThread) m_Commit.SetWriterRunning(false);
}

void CMultiCastClient::StartLivenessThread() {
  if (m_LivenessThread) m_LivenessThread->Join();
  m_LivenessThread = m_Platform.StartThread(
      [this] { brelk::RunAsWorker([this] { LivenessThreadProc(this); }); },
      brelk::ThreadPriority::kAboveNormal);
}

std::string CMultiCastClient::TargetPath() {
  std::lock_guard<std::mutex> l(m_TargetPathLock);
  return m_TargetPath;
}

void CMultiCastClient::StoreTargetPath(const std::string &path, brelk::RootKind root) {
  std::lock_guard<std::mutex> l(m_TargetPathLock);
  m_TargetPath = path;
  m_TargetRoot = root;
}

brelk::RootKind CMultiCastClient::TargetRootKind() {
  std::lock_guard<std::mutex> l(m_TargetPathLock);
  return m_TargetRoot;
}

brelk::SockAddr CMultiCastClient::ReplyAddress() const {
  uint64_t v = m_ReplyAddress.load();
  return brelk::SockAddr{static_cast<uint32_t>(v >> 32), static_cast<uint16_t>(v & 0xFFFF)};
}

void CMultiCastClient::SetReplyAddress(const brelk::SockAddr &a) {
  m_ReplyAddress = (static_cast<uint64_t>(a.addr) << 32) | a.port;
}

bool CMultiCastClient::FinishedOrAborted() { return m_Finished.load() || m_Abort.load(); }

bool CMultiCastClient::Aborted() { return m_Abort.load(); }

void CMultiCastClient::SetFinished() {
  m_Finished = true;
  m_WriteQueue.Wake();  // the writer finishes the task
}

void CMultiCastClient::SetAbort() {
  m_Abort = true;
  m_WriteQueue.Wake();  // the writer stops
}

void CMultiCastClient::RecordFailure(uint32_t code) { m_Outcome.Record(code); }

void CMultiCastClient::ReportTaskFailure(uint32_t code) {
  // The first failure tells the sender and the host; later ones only
  // confirm that the task has failed.
  brelk::ReceiverOutcome::End end;
  if (!m_Outcome.Fail(code, &end)) return;
  SendFinish(1);
  NotifyEnd(end);
}
