// Calling the listening receivers, starting a task, and starting the three
// sender threads.
#include <random>

#include "platform/debug_output.h"
#include "protocol/compact_packets.h"
#include "protocol/extension.h"
#include "server/multicast_server.h"


int32_t CMultiCastServer::SetExpectedClients(int32_t count) {
  if (count < 0 || count > MAX_CLIENTS) return 0;
  m_ExpectedClients = count;
  return 1;
}

int CMultiCastServer::CollectClients() {
  const uint64_t start = m_Platform.NowMs();
  {
    std::lock_guard<std::mutex> lock(m_CoreLock);
    m_Core.StartCollect(start, m_ExpectedClients.load());
  }
  if (RunSequence(brelk::SenderCore::Sequence::kAnnounce) == brelk::Announcements::Result::kFailed) {
    brelk::DebugText(m_Platform, "\nBrelk-----Can not Collect Client!\n");
    CloseFindSocket();
    CloseAll();
    return 0;
  }
  if (GiveWayToAnotherSender(start)) {
    brelk::DebugText(m_Platform, "\nBrelk----- Another server with same MultiAddress has Exist!\n");
    Post(WM_TRANS_END, ERR_SERVER_EXISTS, 0);
    CloseAll();
    return 0;
  }
  return 1;
}

int32_t CMultiCastServer::StartSend() {
  // A further task on the same sockets: the previous task's send and timer
  // threads end before the state they read is reset.
  bool earlier;
  {
    std::lock_guard<std::mutex> lock(m_ThreadLock);
    earlier = m_hSendThread || m_hWatchThread;
  }
  if (earlier) {
    RaiseStop();
    for (std::unique_ptr<brelk::Thread> *slot : {&m_hSendThread, &m_hWatchThread}) {
      std::unique_ptr<brelk::Thread> t;
      {
        std::lock_guard<std::mutex> lock(m_ThreadLock);
        t = std::move(*slot);
      }
      if (t) t->Join();
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_CoreLock);
    m_Core.StartTask();
  }
  {
    std::lock_guard<std::mutex> lock(m_StateLock);
    m_Stop = 0;
  }
  StartTask();
  return 1;
}

void CMultiCastServer::StartTask() {
  {
    std::lock_guard<std::mutex> lock(m_ResendLock);
    m_LastResent = 0;
    m_ParityNext.clear();
    m_ParityReadKey = 0;
  }

  m_FileCount = m_Selection.FileCount();
  m_TotalBlocks = m_Selection.CountTotalBlocks();

  uint8_t path_field[brelk::NAME_FIELD_SIZE];
  uint32_t path_length = brelk::FillNameField(path_field, m_TargetPath);
  std::vector<uint8_t> task(brelk::TASK_SIZE);
  task.resize(brelk::EncodeTask(task.data(), m_TotalBlocks, m_FileCount, m_TargetFolder, path_field,
                                path_length));
  // The wire is chosen once per task, from the receivers collected: a
  // single receiver without the compact packets gets the original ones.
  const uint32_t tag = brelk::TaskTag(brelk::Bytes(task));
  int32_t clients;
  {
    std::lock_guard<std::mutex> lock(m_CoreLock);
    m_Core.SetClassicOnly(m_ClassicWire.load());
    const bool compact = m_Core.BrelkOnly();
    m_CompactWire = compact;
    m_TaskTag = tag;
    m_Core.SetWire(compact, tag);
    m_Core.SetTurnSeed((uint64_t{std::random_device{}()} << 32) | std::random_device{}());
    m_Core.SetTaskCounts(m_FileCount, m_TotalBlocks);
    m_Core.StartAnnounce(m_Platform.NowMs(), static_cast<uint8_t>(m_IsNT), std::move(task));
  }
  if (RunSequence(brelk::SenderCore::Sequence::kAnnounce) == brelk::Announcements::Result::kFailed) {
    bool os;
    {
      std::lock_guard<std::mutex> lock(m_CoreLock);
      os = m_Core.announcements().failed_kind() == brelk::SenderActions::Kind::kServerOs;
    }
    brelk::DebugText(m_Platform, os ? "\nBrelk-----Send Server OS Packet Failed!\n"
                                    : "\nBrelk-----Send  Task Packet Failed!\n");
    CloseAllOnFailure();
    FailTask(ERR_SEND_FAILED);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_CoreLock);
    clients = m_Core.table().count();
  }

  Post(WM_TRANS_BEGIN, static_cast<uintptr_t>(clients),
       static_cast<intptr_t>(m_TotalBlocks.load()));
  SendEmptyDirectories();
  StartSendThread();
  // The first heartbeat goes out at once, right after the task packet.
  {
    std::lock_guard<std::mutex> lock(m_CoreLock);
    m_Core.StartHeartbeat(m_Platform.NowMs());
  }
  StartWatchThread();
}

int CMultiCastServer::StartReplyThread() {
  auto t = m_Platform.StartThread([this] { ReplyThreadProc(this); },
                                      brelk::ThreadPriority::kAboveNormal);
  if (!t) {
    brelk::DebugText(m_Platform, "\nBrelk------Create the Receive Thread Failed!\n");
    CloseAll();
    return 0;
  }
  std::lock_guard<std::mutex> lock(m_ThreadLock);
  m_hReplyThread = std::move(t);
  return 1;
}

void CMultiCastServer::StartSendThread() {
  auto t = m_Platform.StartThread([this] { SendThreadProc(this); },
                                      brelk::ThreadPriority::kNormal);
  if (!t) {
    brelk::DebugText(m_Platform, "\nBrelk------Create the Send Thread Failed!\n");
    // Without a data pass the task cannot end by itself.
    EndTask(ERR_SEND_FAILED);
    return;
  }
  std::lock_guard<std::mutex> lock(m_ThreadLock);
  m_hSendThread = std::move(t);
}

void CMultiCastServer::StartWatchThread() {
  auto t = m_Platform.StartThread([this] { WatchThreadProc(this); },
                                      brelk::ThreadPriority::kNormal);
  if (!t) {
    brelk::DebugText(m_Platform, "\nBrelk------Create the Send Report Thread Failed!\n");
    // Receivers would give up on a sender without heartbeat, and a silent
    // master would leave the task hanging.
    EndTask(ERR_SEND_FAILED);
    return;
  }
  std::lock_guard<std::mutex> lock(m_ThreadLock);
  m_hWatchThread = std::move(t);
}
