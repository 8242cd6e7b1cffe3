// Construction, socket set-up and teardown of the sending side, and the small
// helpers every sender thread shares.
#include <cstring>

#include "platform/debug_output.h"
#include "server/multicast_server.h"

using brelk::kNoSocket;
using brelk::Socket;
using brelk::SockAddr;

CMultiCastServer::CMultiCastServer(brelk::Platform &platform) : m_Platform(platform) {}

CMultiCastServer::~CMultiCastServer() {
  // The object may be destroyed at unload with a task still running: no
  // thread may outlive the state it uses.
  bool busy = m_SendSocket != kNoSocket || m_ReplySocket != kNoSocket ||
              m_ReportSocket != kNoSocket || m_SocketsStarted;
  {
    std::lock_guard<std::mutex> lock(m_ThreadLock);
    busy = busy || m_hReplyThread || m_hSendThread || m_hWatchThread;
  }
  if (busy) ShutDownWorkers();
}

int CMultiCastServer::CheckPlatform() { return m_Platform.CheckPlatform() == 1 ? 1 : 0; }

int32_t CMultiCastServer::GetClientCount() const {
  std::lock_guard<std::mutex> lock(m_CoreLock);
  return m_Core.table().count();
}

int32_t CMultiCastServer::GetClients(uint32_t *addresses, int32_t capacity) const {
  std::lock_guard<std::mutex> lock(m_CoreLock);
  const brelk::ClientTable &table = m_Core.table();
  for (int i = 0; addresses != nullptr && i < table.count() && i < capacity; ++i)
    addresses[i] = table.at(i).Address.addr;
  return table.count();
}

int32_t CMultiCastServer::InitServer(HWND hWnd, uint32_t dwGroupAddr, int32_t nPort,
                                     uint32_t dwLocalAddr) {
  // Whatever an earlier InitServer left running ends before its state is
  // reset.
  ShutDownWorkers();
  CloseFindSocket();
  if (nPort < 0 || nPort > 65535 - brelk::REPLY_PORT_OFFSET) {
    brelk::DebugText(m_Platform, "\nBrelk-----Port out of range!\n");
    return 0;
  }
  m_GroupAddr = dwGroupAddr != 0 ? dwGroupAddr : brelk::ParseIpv4(brelk::DEFAULT_GROUP);
  m_Port = nPort != 0 ? nPort : brelk::DEFAULT_PORT;
  m_hWnd = hWnd;
  if (!InitSockets(dwLocalAddr)) return 0;
  if (!StartReplyThread()) {
    CloseFindSocket();
    return 0;
  }
  // Returns after the pause for the answers.
  if (!CollectClients()) return 0;
  return 1;
}

int CMultiCastServer::InitSockets(uint32_t dwLocalAddr) {
  brelk::Platform *p = &m_Platform;
  m_IsNT = CheckPlatform();
  m_FileOpen = 0;
  m_Selection.ResetInvalidChar();
  m_Stop = 0;
  {
    std::lock_guard<std::mutex> lock(m_CoreLock);
    m_Core.Reset();
  }

  m_LocalAddr = dwLocalAddr;
  m_LocalSockAddr = SockAddr{dwLocalAddr, static_cast<uint16_t>(m_Port + brelk::REPLY_PORT_OFFSET)};
  m_GroupSockAddr = SockAddr{m_GroupAddr, static_cast<uint16_t>(m_Port)};

  Socket find = kNoSocket;
  auto fail = [&](const char *text) {
    brelk::DebugText(m_Platform, text);
    brelk::DebugCause(m_Platform);
    if (find != kNoSocket) p->CloseSocket(find);
    CloseFindSocket();
    CloseAll();
    return 0;
  };

  if (!p->SocketStartup()) return fail("\nBrelk------Initialize Winsock2.2 Failed!\n");
  m_SocketsStarted = true;
  m_SendSocket = p->OpenUdpSocket();
  if (m_SendSocket == kNoSocket) return fail("\nBrelk------Create Send Socket Failed!\n");
  m_ReplySocket = p->OpenUdpSocket();
  if (m_ReplySocket == kNoSocket) return fail("\nBrelk------Create Receive Socket Failed!\n");
  if (!p->SetReuseAddress(m_SendSocket))
    return fail("\nBrelk------Set Send Socket Resuse Address Failed!\n");
  if (!p->SetReuseAddress(m_ReplySocket))
    return fail("\nBrelk------Set Receive Socket Resuse Address Failed!\n");
  if (!p->Bind(m_ReplySocket, m_LocalSockAddr))
    return fail("\nBrelk------Bind Receive socket host Address Failed!\n");
  m_LocalSockAddr.port = 0;
  if (!p->Bind(m_SendSocket, m_LocalSockAddr))
    return fail("\nBrelk-----Bind Send socket with host Address Failed!\n");
  if (!p->SetMulticastInterface(m_SendSocket, dwLocalAddr))
    return fail("\nBrelk-----Can not support MultiCast!\n");
  if (!p->JoinGroup(m_SendSocket, m_GroupAddr, dwLocalAddr))
    return fail("\nBrelk-----Add send IP to Membership failed\n");
  if (!p->SetMulticastTtl(m_SendSocket, brelk::MULTICAST_TTL))
    return fail("\nBrelk-----Set Send Socket TTL Failed!\n");
  // Where the system has it; the datagrams on the wire stay the same.
  p->EnableSendOffload(m_SendSocket);

  // Another sender on the group and port: a socket that must see the
  // group's datagrams binds the any-address, the interface only picks the
  // membership.
  find = p->OpenUdpSocket();
  if (find == kNoSocket) return fail("\nBrelk-----Create Find Server Socket Failed!\n");
  if (!p->SetReuseAddress(find)) return fail("\nBrelk-----Set Find socket Reuse address Failed!\n");
  if (!p->Bind(find, SockAddr{0, static_cast<uint16_t>(m_Port)}))
    return fail("\nBrelk-----Bind Find Socket with Host IP Failed!\n");
  if (!p->SetMulticastInterface(find, dwLocalAddr)) return fail("\nBrelk-----Can not MultiCast!\n");
  if (!p->JoinGroup(find, m_GroupAddr, dwLocalAddr))
    return fail("\nBrelk-----Add find socket address to Membership Failed\n");
  if (!p->SetMulticastTtl(find, brelk::MULTICAST_TTL))
    return fail("\nBrelk-----Set Find Socket TTL Failed!\n");
  if (p->WaitReadable(find, 100)) {
    uint8_t buf[3] = {};
    SockAddr from;
    int n = p->ReceiveFrom(find, buf, sizeof(buf), &from);
    if (n >= 2 && brelk::ReadU16(buf) == brelk::PACKET_MAGIC) {
      brelk::DebugText(m_Platform, "\nBrelk----- Another server with same MultiAddress has Exist!\n");
      p->LeaveGroup(find, m_GroupAddr, dwLocalAddr);
      p->CloseSocket(find);
      Post(WM_TRANS_END, ERR_SERVER_EXISTS, 0);
      CloseAll();
      return 0;
    }
  }
  // Two senders that start at nearly the same moment both pass that look:
  // the watch goes on through the collection, where each hears the other's
  // PKT_COLLECT. It needs this sender's own source on the group to tell its
  // own copies apart.
  m_OwnSource = dwLocalAddr;
  if (m_OwnSource == 0 && !p->SourceAddressTowards(m_GroupSockAddr, &m_OwnSource)) m_OwnSource = 0;
  if (m_OwnSource != 0 && p->SetNonBlocking(find)) {
    m_FindSocket = find;
  } else {
    p->LeaveGroup(find, m_GroupAddr, dwLocalAddr);
    p->CloseSocket(find);
  }
  find = kNoSocket;

  m_ReportSocket = p->OpenUdpSocket();
  if (m_ReportSocket == kNoSocket)
    return fail("\nBrelk------Create Send Report Socket Failed!\n");
  if (!p->SetReuseAddress(m_ReportSocket))
    return fail("\nBrelk------Set Send report Socket Resuse Address Failed!\n");
  m_LocalSockAddr.port = 0;
  if (!p->Bind(m_ReportSocket, m_LocalSockAddr))
    return fail("\nBrelk-----Bind Send report socket with host Address Failed!\n");
  if (!p->SetMulticastInterface(m_ReportSocket, dwLocalAddr))
    return fail("\nBrelk-----Send Report Socket Can not support MultiCast!\n");
  uint32_t report_group = brelk::ParseIpv4(brelk::REPORT_GROUP);
  m_ReportSockAddr = SockAddr{report_group, static_cast<uint16_t>(brelk::REPORT_PORT)};
  if (!p->JoinGroup(m_ReportSocket, report_group, dwLocalAddr))
    return fail("\nBrelk-----Add send report IP to Membership failed\n");
  if (!p->SetMulticastTtl(m_ReportSocket, brelk::MULTICAST_TTL))
    return fail("\nBrelk-----Set Send report Socket TTL Failed!\n");
  return 1;
}

void CMultiCastServer::CloseAll() {
  brelk::Platform *p = &m_Platform;
  for (std::atomic<Socket> *s : {&m_SendSocket, &m_ReplySocket, &m_ReportSocket}) {
    Socket old = s->exchange(kNoSocket);
    if (old != kNoSocket) p->CloseSocket(old);
  }
  if (m_SocketsStarted.exchange(false)) p->SocketCleanup();
  std::lock_guard<std::mutex> lock(m_ResendLock);
  if (m_FileOpen == 1) {
    m_File.reset();
    m_FileOpen = 0;
  }
}

void CMultiCastServer::CloseAllOnFailure() {
  {
    std::lock_guard<std::mutex> lock(m_CoreLock);
    m_Core.SocketFailed();
  }
  CloseAll();
}

int32_t CMultiCastServer::DeInitServer() {
  CloseFindSocket();
  CloseAll();
  // A running task learns of the teardown from its heartbeat's failed send
  // (1003), sent at once; after that the other threads only need to end.
  {
    std::lock_guard<std::mutex> lock(m_CoreLock);
    m_Core.Teardown(m_Platform.NowMs());
  }
  WakeTimer();
  std::unique_ptr<brelk::Thread> timer;
  {
    std::lock_guard<std::mutex> lock(m_ThreadLock);
    timer = std::move(m_hWatchThread);
  }
  if (timer) timer->Join();
  RaiseStop();
  JoinWorkers();
  return 1;
}

void CMultiCastServer::ShutDownWorkers() {
  RaiseStop();
  CloseAll();
  JoinWorkers();
}

void CMultiCastServer::JoinWorkers() {
  // The send thread may still hand the pass's end to the timer thread, so
  // it goes first.
  for (std::unique_ptr<brelk::Thread> *slot :
       {&m_hSendThread, &m_hWatchThread, &m_hReplyThread}) {
    std::unique_ptr<brelk::Thread> t;
    {
      std::lock_guard<std::mutex> lock(m_ThreadLock);
      t = std::move(*slot);
    }
    if (t) t->Join();
  }
}

bool CMultiCastServer::Stopped() {
  std::lock_guard<std::mutex> lock(m_StateLock);
  return m_Stop == 1;
}

void CMultiCastServer::RaiseStop() {
  {
    std::lock_guard<std::mutex> lock(m_StateLock);
    m_Stop = 1;
  }
  WakeTimer();
}

bool CMultiCastServer::SendPacket(Socket s, const void *data, size_t n, const SockAddr &to) {
  if (s == kNoSocket) return false;
  return m_Platform.SendTo(s, data, n, to);
}

bool CMultiCastServer::SendPackets(Socket s, const brelk::Datagram *packets, size_t count,
                                   const SockAddr &to) {
  if (s == kNoSocket) return false;
  return m_Platform.SendBatch(s, packets, count, to);
}

void CMultiCastServer::Post(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  m_Platform.PostMessage(m_hWnd, message, wparam, lparam);
}
