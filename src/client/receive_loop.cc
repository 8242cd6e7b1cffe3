// The receive thread: reads every datagram of the data socket and runs the
// task's state machine (collection, task, data, gaps, directories, master
// role, resends, end of the pass).
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "client/multicast_client.h"
#include "client/relative_name.h"
#include "platform/debug_output.h"

using brelk::Bytes;
using brelk::DebugText;

int CMultiCastClient::ReceiveThreadProc(CMultiCastClient *c) {
  if (c == nullptr) return 0;
  c->ReceiveLoop();
  return 0;
}

namespace {
// Datagrams taken from the socket in one call when several are queued.
constexpr size_t kReceiveBatch = 16;
}  // namespace

void CMultiCastClient::ReceiveLoop() {
  brelk::Platform *p = &m_Platform;
  std::vector<uint8_t> bufs(kReceiveBatch * brelk::MAX_PACKET_SIZE, 0);
  int sizes[kReceiveBatch] = {};
  brelk::SockAddr froms[kReceiveBatch];
  m_WorkersStarted = false;
  m_Requests.StartTask();
  for (;;) {
    if (FinishedOrAborted()) break;
    const uint64_t due = m_Requests.ReackDue();
    if (m_IsMaster != 0 && due != brelk::RepairRequests::kNever) {
      // The sender answers every acknowledgement of its master with a resend
      // (or a release); when neither comes, the request or its answer was
      // lost, and asking again at once beats waiting for the sender's watch,
      // which gives a request up after two lost answers.
      uint64_t now = p->NowMs();
      if (now >= due) {
        Reacknowledge();
        continue;
      }
      if (!p->WaitReadable(m_DataSocket, static_cast<uint32_t>(due - now))) {
        if (p->NowMs() < due) p->SleepMs(1);  // a failing socket must not spin
        continue;
      }
    }
    const int got = p->ReceiveBatch(m_DataSocket, bufs.data(), brelk::MAX_PACKET_SIZE,
                                    kReceiveBatch, sizes, froms);
    if (got <= 0) {
      p->Yield();
      continue;
    }
    // Each datagram of a batch is handled as if read on its own: the loop's
    // end is checked before each one.
    bool go_on = true;
    for (int i = 0; i < got && go_on; ++i) {
      if (i > 0 && FinishedOrAborted()) {
        go_on = false;
        break;
      }
      m_FromAddr = froms[i];
      go_on = HandleDatagram(
          Bytes(bufs.data() + static_cast<size_t>(i) * brelk::MAX_PACKET_SIZE, static_cast<size_t>(sizes[i])),
          froms[i]);
      // A ledger that could not hold a gap no longer knows what is missing.
      if (go_on && m_Ledger.Full())
        go_on = EndTaskFailed(ERR_TASK_MALFORMED, "\nBrelk-----Too many lost ranges, task ended!\n");
    }
    if (!go_on) break;
  }
  m_ReceiveDoneEvent->Set();
}

bool CMultiCastClient::CloseFirstPass() {
  const bool first_pass = m_FirstPass;
  m_FirstPass = false;
  return first_pass && SendAnswer() == 8;
}

void CMultiCastClient::SetAckPosition() { m_Requests.Aim(m_Ledger, m_FileCount); }

void CMultiCastClient::Reacknowledge() {
  // After many unanswered requests the sender has stopped answering; its
  // heartbeat watch decides the end.
  if (!m_Requests.Reack()) return;
  SetAckPosition();
  SendAck();
  RequestWindow();
}

int32_t CMultiCastClient::SetRepairWindow(uint32_t blocks) {
  return static_cast<int32_t>(m_Requests.SetWindow(blocks));
}

void CMultiCastClient::RequestWindow() {
  // Only after a request for a block: the completion acknowledgement (file
  // count + 1) has nothing after it.
  if (!m_Requests.OpenWindow(m_FileCount)) return;
  const uint32_t window = m_Requests.Window();
  for (uint32_t i = 1; i < window; ++i) {
    if (!RequestNextLost()) return;
  }
}

bool CMultiCastClient::RequestNextLost() {
  if (m_IsMaster == 0) return false;
  if (!m_Requests.Advance(m_Ledger)) return false;
  SendAck();
  return true;
}

bool CMultiCastClient::NothingOutstanding() { return m_Ledger.Empty(); }

bool CMultiCastClient::HandleDatagram(Bytes d, const brelk::SockAddr &from) {
  if (!brelk::HasMagic(d)) return true;
  uint8_t type = brelk::PacketTypeOf(d);
  // Once a task is accepted only its sender counts (a collection or a new
  // task from elsewhere is still answered, so a restarted sender can take
  // over); the packets of a task mean nothing before a task.
  if (!m_Gate.Counts(type, from)) return true;
  const bool from_sender = m_Gate.FromSender(from);
  brelk::SockAddr reply{from.addr, static_cast<uint16_t>(m_Port + brelk::REPLY_PORT_OFFSET)};

  switch (type) {
    case brelk::PKT_COLLECT: {
      if (!brelk::IsPacketOf(d, brelk::PKT_COLLECT, brelk::COLLECT_SIZE)) return true;
      if (from_sender) SetReplyAddress(reply);
      if (SendClient(reply) == 0) {
        SetAbort();
        brelk::TaskOutcome::End end;
        if (m_Outcome.Fail(ERR_SEND_FAILED, &end)) NotifyEnd(end);
      }
      return true;
    }
    case brelk::PKT_MASTER: {
      uint32_t v;
      if (!brelk::DecodeMaster(d, &v)) return true;
      SetReplyAddress(reply);
      // Every copy of the end-of-pass announcement can be lost; the pass
      // must be closed (its tail counted as lost) before this receiver can
      // say what it lacks, or a lost tail would pass for complete.
      if (CloseFirstPass()) {
        // SendAnswer committed the task; a failure there or before is no 0.
        SendFinish(m_Outcome.Code() == 0 ? 0 : 1);
        return false;
      }
      m_IsMaster = v;
      m_Requests.ResetReacks();
      if (v == 0) {
        if (NothingOutstanding()) {
          // Complete only once every file is flushed under its name.
          SendFinish(CommitTask() == 0 ? 0 : 1);
          SetFinished();
          return false;
        }
        m_IsMaster = 1;
      }
      SetAckPosition();
      SendAck();
      RequestWindow();
      return true;
    }
    case brelk::PKT_NOT_MASTER: {
      brelk::NotMasterPacket nm;
      if (!brelk::DecodeNotMaster(d, &nm)) return true;
      SetReplyAddress(reply);
      bool nothing = NothingOutstanding();
      if ((nm.complete != 0 && nothing) || nm.retry != 0) {
        // The sender has given up on this receiver: blocks still missing
        // are not a success.
        if (!nothing) RecordFailure(ERROR_TIMEOUT);
        if (nothing && m_Outcome.Code() == 0 && CommitTask() != 0) SendFinish(1);
        SetFinished();
        return false;
      }
      m_IsMaster = 0;
      return true;
    }
    case brelk::PKT_TASK:
      return HandleTask(d, from);
    case brelk::PKT_RESEND:
      return HandleResend(d);
    case brelk::PKT_FINISH: {
      uint8_t status;
      if (!brelk::DecodeFinish(d, &status)) return true;
      SetReplyAddress(reply);
      if (CloseFirstPass()) {
        DebugText(m_Platform, "\n-------------Receive");
        return false;
      }
      return true;
    }
    case brelk::PKT_STOP:
      if (!brelk::IsPacketOf(d, brelk::PKT_STOP, brelk::STOP_SIZE)) return true;
      SetReplyAddress(reply);
      m_Gate.Stop();
      NotifyEnd(0, 0);
      return true;
    case brelk::PKT_EMPTY_DIR:
      return HandleEmptyDir(d);
    case brelk::PKT_DATA:
      return HandleData(d);
    case brelk::PKT_SERVER_OS: {
      uint8_t is_nt;
      if (!brelk::DecodeServerOs(d, &is_nt)) return true;
      SetReplyAddress(reply);
      m_ServerIsNT = is_nt;
      return true;
    }
    default:
      SetReplyAddress(reply);
      return true;
  }
}

bool CMultiCastClient::HandleTask(Bytes d, const brelk::SockAddr &from) {
  brelk::TaskPacket task;
  if (!brelk::DecodeTask(d, &task)) return true;
  const brelk::TaskGate::Verdict verdict = m_Gate.Classify(d, from);
  if (verdict != brelk::TaskGate::Verdict::kNew) return RepeatOfRunningTask(verdict);
  brelk::Platform *p = &m_Platform;
  m_Gate.Pin(from);
  m_PinnedAddr = from.addr;
  SetReplyAddress(
      brelk::SockAddr{from.addr, static_cast<uint16_t>(m_Port + brelk::REPLY_PORT_OFFSET)});
  ++m_TaskSerial;
  DestoryAll();
  m_Ledger.StartTask();
  {
    std::lock_guard<std::mutex> l(m_FinishedLock);
    m_Finished = false;
  }
  m_FirstPass = true;
  // The pass starts as if nothing of file 1 had arrived, so that lost first
  // blocks are noticed like any other gap.
  m_LastFile = 0;
  m_LastBlock = 0;
  m_LastTotal = 0;
  m_Outcome.Begin();
  m_Requests.StartTask();
  m_TotalBlocks = task.total_blocks;
  m_FileCount = task.file_count;
  m_Gate.Restart();
  if (!m_Files.StartTask(task.file_count, task.total_blocks)) {
    // Not taken: nothing of it is accepted, so its sender is told and the
    // thread ends as for a task without room.
    DebugText(m_Platform, "\nBrelk-----Task announces more files than it can hold, task refused!\n");
    brelk::TaskOutcome::End end;
    if (m_Outcome.Fail(ERR_TASK_MALFORMED, &end)) {
      SendFinish(1);
      NotifyEnd(end);
    }
    return false;
  }
  ResolveTargetPath(task.folder, ConvertWireName(task.path));
  uint32_t r = CheckDiskSpace(uint64_t{task.total_blocks} * brelk::BLOCK_SIZE);
  if (r == 0 || r == ERR_TARGET_NOT_FIXED) {
    brelk::TaskOutcome::End end;
    if (m_Outcome.Fail(r == 0 ? ERROR_DISK_FULL : ERR_TARGET_NOT_FIXED, &end)) {
      SendFinish(1);
      p->SleepMs(100);
      NotifyEnd(end);
      p->SleepMs(10);
    }
    return false;
  }
  m_Gate.Accept(d);
  if (!m_WorkersStarted) {
    StartLivenessThread();
    m_WorkersStarted = true;
  }
  p->PostMessage(m_HostWnd, WM_TRANS_BEGIN, m_FileCount, static_cast<intptr_t>(m_TotalBlocks.load()));
  return true;
}

bool CMultiCastClient::UsableBlock(const brelk::DataPacket &pkt) {
  if (pkt.file == 0 || pkt.file > m_FileCount) return false;
  if (pkt.block > pkt.last_block || pkt.last_block >= m_TotalBlocks) return false;
  if (pkt.last_length > brelk::BLOCK_SIZE) return false;
  size_t length = pkt.block == pkt.last_block ? pkt.last_length : brelk::BLOCK_SIZE;
  return pkt.data.size() >= length;
}

bool CMultiCastClient::QueueBlock(const brelk::DataPacket &pkt, uint32_t wait_ms,
                                  const char *name) {
  std::unique_ptr<WriteItem> item;
  {
    std::unique_lock<std::mutex> l(m_WriteQueueLock);
    // Only this thread adds to the queue, so room found here is still there
    // at the push below.
    auto room = [this] { return m_WriteQueue.size() < m_MaxQueuedBlocks; };
    if (!room() &&
        (wait_ms == 0 ||
         !m_WriteQueueRoom.wait_for(l, m_Platform.RealDuration(wait_ms), room))) {
      return false;
    }
    if (m_SpareCount > 0) item = std::move(m_SpareItems[--m_SpareCount]);
  }
  if (!item) {
    item.reset(new (std::nothrow) WriteItem());
    if (!item) return false;
  }
  item->task = m_TaskSerial;
  item->name = name;
  const size_t n = brelk::EncodeData(item->bytes.data(), brelk::PKT_DATA, pkt.file, pkt.block,
                                     pkt.last_block, pkt.data_flag, pkt.last_length,
                                     pkt.name.bytes, pkt.name.length, pkt.data);
  // A reused item still holds its last block past n.
  std::memset(item->bytes.data() + n, 0, item->bytes.size() - n);
  std::lock_guard<std::mutex> l(m_WriteQueueLock);
  m_WriteQueue.push_back(std::move(item));
  return true;
}

void CMultiCastClient::PostFileName(const char *kept) {
  m_Platform.PostMessage(m_HostWnd, WM_TRANS_FILE, 0, reinterpret_cast<intptr_t>(kept));
}

CMultiCastClient::BlockCheck CMultiCastClient::TakeBlock(Bytes d, uint8_t type,
                                                         brelk::DataPacket *pkt,
                                                         const char **name) {
  if (!brelk::DecodeData(d, type, pkt) || !UsableBlock(*pkt)) return BlockCheck::kDrop;
  SetReplyAddress(brelk::SockAddr{m_FromAddr.addr,
                                  static_cast<uint16_t>(m_Port + brelk::REPLY_PORT_OFFSET)});
  // A resend carries no first-pass flag worth reading.
  if (type == brelk::PKT_DATA && pkt->data_flag == 0) return BlockCheck::kDrop;
  return CheckBlockFacts(*pkt, name);
}

bool CMultiCastClient::HandleData(Bytes d) {
  brelk::DataPacket pkt;
  const char *name = nullptr;
  const BlockCheck check = TakeBlock(d, brelk::PKT_DATA, &pkt, &name);
  if (check != BlockCheck::kUse) return check == BlockCheck::kDrop;
  // A block that cannot be queued is treated as never received, so that the
  // next block shows it as a gap and the repair fetches it.
  if (!QueueBlock(pkt, 0, name)) return true;
  m_Files.MarkBlockTaken(pkt.file);
  PostFileName(name);
  // Any block that is not the direct successor of the last one seen leaves
  // a gap (the ledger works out which blocks, if any, are missing).
  bool successor = m_LastBlock < m_LastTotal
                       ? (pkt.file == m_LastFile && pkt.block == m_LastBlock + 1)
                       : (pkt.file == m_LastFile + 1 && pkt.block == 0);
  if (!successor) {
    DebugText(m_Platform, "\n");
    DebugFormat(m_Platform, "Lost : %lu", static_cast<unsigned long>(pkt.block));
    DebugText(m_Platform, "\n");
    m_Ledger.AddGap(GapRecord{m_LastFile, m_LastBlock, m_LastTotal, pkt.file, pkt.block,
                              pkt.last_block});
  }
  m_LastFile = pkt.file;
  m_LastBlock = pkt.block;
  m_LastTotal = pkt.last_block;
  return true;
}

bool CMultiCastClient::HandleResend(Bytes d) {
  brelk::DataPacket pkt;
  const char *name = nullptr;
  const BlockCheck check = TakeBlock(d, brelk::PKT_RESEND, &pkt, &name);
  if (check != BlockCheck::kUse) return check == BlockCheck::kDrop;
  if (CloseFirstPass()) return false;
  m_Requests.ResetReacks();
  if (NothingOutstanding()) {
    m_Requests.AimAtEnd(m_FileCount);
    SendAck();
    return true;
  }
  if (m_Ledger.Take(pkt.file, pkt.block)) {
    if (m_IsMaster != 0) m_Requests.Filled(pkt.file, pkt.block, m_Platform.NowMs());
    if (pkt.block == 0) ProcessLostFile(pkt);
    m_Files.MarkBlockTaken(pkt.file);
    if (!QueueBlock(pkt, kQueueRoomWaitMs, name)) m_Ledger.Add(pkt.file, pkt.block);  // asked for again
    PostFileName(name);
    if (m_Ledger.Empty()) {
      m_Requests.AimAtEnd(m_FileCount);
      SendAck();
      return true;
    }
    if (m_Requests.Window() > 1) {
      // The earlier requests of the window are still on their way; this
      // block makes room for one more. When none is left to ask for, the
      // re-acknowledgement catches whatever does not arrive.
      RequestNextLost();
    } else {
      SetAckPosition();
      SendAck();
    }
  } else if (m_IsMaster != 0 && pkt.block != m_LastBlock && pkt.file != m_LastFile &&
             !m_Ledger.Empty()) {
    SetAckPosition();
    SendAck();
  }
  m_LastFile = pkt.file;
  m_LastBlock = pkt.block;
  return true;
}

bool CMultiCastClient::HandleEmptyDir(Bytes d) {
  uint32_t announced, present;
  if (!brelk::DecodeEmptyDirHeader(d, &announced, &present)) return true;
  SetReplyAddress(brelk::SockAddr{m_FromAddr.addr,
                                  static_cast<uint16_t>(m_Port + brelk::REPLY_PORT_OFFSET)});
  std::string target = TargetPath();
  for (uint32_t i = 0; i < present; ++i) {
    std::string name = ConvertWireName(brelk::EmptyDirEntry(d, i));
    if (!brelk::IsSafeRelativeName(name) || brelk::HasStrippedChar(target + name)) {
      // A directory that would land outside the target, or on a name the
      // sender's file systems cannot hold, is refused like a file that
      // cannot be created.
      ReportTaskFailure(ERR_TARGET_FILE_OPEN);
      continue;
    }
    std::string path = target + name;
    if (path.size() > brelk::MAX_PATH) {
      ReportTaskFailure(ERR_PATH_TOO_LONG);
      return false;
    }
    QueueDirectory(path);
  }
  return true;
}

void CMultiCastClient::QueueDirectory(const std::string &path) {
  if (CreateDirectoryPath(path) == 0) {
    // A directory of the tree that cannot be made means the tree is not
    // what was sent; the announcement comes several times, and the failure
    // is reported to the sender and the host once (ReportTaskFailure).
    ReportTaskFailure(ERR_TARGET_FILE_OPEN);
  }
}

void CMultiCastClient::ProcessLostFile(const brelk::DataPacket &item) {
  DebugText(m_Platform, "\n");
  DebugText(m_Platform, "Process Lost");
  DebugText(m_Platform, "\n");
  // Whether any block of the file arrived in this task decides, not whether
  // a file of that name exists: an older file at the target is no evidence.
  // (The writer makes the file's folders when it opens the file.)
  if (m_Files.BlockTaken(item.file)) return;
  m_Ledger.AddBlocks(item.file, 1, item.last_block);
}
