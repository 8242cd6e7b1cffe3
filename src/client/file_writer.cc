// The write thread: takes the received blocks in arrival order and writes
// consecutive blocks of one file in runs of up to 30, into the temporary
// files of the task (task_commit.cc), and serves the commit at the task's end.
#include <cstring>

#include "client/multicast_client.h"
#include "platform/debug_output.h"

using brelk::DebugText;
using brelk::GetPlatform;

int CMultiCastClient::WriteThreadProc(CMultiCastClient *c) {
  if (c == nullptr) return 0;
  brelk::Platform *p = &c->m_Platform;
  c->m_BufferedBlocks = 0;
  c->m_BufferedBytes = 0;
  auto leave = [c] {
    {
      std::lock_guard<std::mutex> l(c->m_CommitLock);
      c->m_WriterRunning = false;
    }
    c->m_CommitCv.notify_all();
    c->m_WriteDoneEvent->Set();
  };
  for (;;) {
    if (c->Aborted()) {
      // A task cut short leaves nothing behind but what was there before.
      c->WriteRun();
      c->CloseOpenFile();
      c->DiscardFiles();
      leave();
      return 0;
    }
    // The request is read before the queue: every block queued before it
    // is then seen below, so a commit never overtakes its task's blocks.
    uint32_t asked;
    {
      std::lock_guard<std::mutex> l(c->m_CommitLock);
      asked = c->m_CommitAsked != c->m_CommitDone ? c->m_CommitAsked : 0;
    }
    std::unique_ptr<WriteItem> item;
    {
      std::lock_guard<std::mutex> l(c->m_WriteQueueLock);
      if (!c->m_WriteQueue.empty()) {
        item = std::move(c->m_WriteQueue.front());
        c->m_WriteQueue.pop_front();
      }
    }
    if (item) c->m_WriteQueueRoom.notify_one();
    if (item) {
      c->WriteBlock(*item);
      std::lock_guard<std::mutex> l(c->m_WriteQueueLock);
      if (c->m_SpareCount < kSpareWriteItems) c->m_SpareItems[c->m_SpareCount++] = std::move(item);
      continue;
    }
    if (asked != 0) {
      c->ServeCommit(asked);
      continue;
    }
    bool finished;
    {
      std::lock_guard<std::mutex> l(c->m_FinishedLock);
      finished = c->m_Finished;
    }
    if (finished) {
      // A task that ended without asking for its commit (the sender gave up
      // on this receiver, say) is committed or discarded here, so its end
      // is told as it is.
      uint32_t serial = c->m_TaskSerial;
      bool committed;
      {
        std::lock_guard<std::mutex> l(c->m_CommitLock);
        committed = c->m_CommitDone == serial;
      }
      if (!committed) c->ServeCommit(serial);
      // 0/1 tells the host that every file is on disk under its name;
      // anything less ends with the code of what went wrong.
      brelk::TaskOutcome::End end;
      if (c->m_Outcome.Finish(&end)) c->NotifyEnd(end);
      leave();
      DebugText("\n-------------Write");
      return 0;
    }
    // A new task that brought no block yet: the old one's files go now.
    if (c->m_TaskSerial != c->m_WriterTaskSerial) c->EnterTask(c->m_TaskSerial);
    std::unique_lock<std::mutex> l(c->m_CommitLock);
    c->m_CommitCv.wait_for(l, p->RealDuration(5));
  }
}

void CMultiCastClient::CloseOpenFile() {
  if (!m_FileOpen) return;
  m_File.reset();
  m_FileOpen = false;
}

void CMultiCastClient::WriteBlock(const WriteItem &item) {
  const uint8_t *b = item.bytes.data();
  uint32_t file = brelk::ReadU32(b + brelk::DATA_FILE_OFFSET);
  uint32_t block = brelk::ReadU32(b + brelk::DATA_BLOCK_OFFSET);
  uint32_t last = brelk::ReadU32(b + brelk::DATA_LAST_BLOCK_OFFSET);
  uint8_t first_pass = b[brelk::DATA_FLAG_OFFSET];
  uint16_t last_length = brelk::ReadU16(b + brelk::DATA_LAST_LENGTH_OFFSET);
  if (last_length > brelk::BLOCK_SIZE) return;  // the receive thread drops these already
  uint32_t length = block == last ? last_length : brelk::BLOCK_SIZE;
  const uint8_t *data = b + brelk::DATA_HEADER_SIZE;

  auto start_run = [&] {
    std::memcpy(m_WriteBuffer.data(), data, length);
    m_BufferedBlocks = 1;
    m_BufferedBytes = length;
    m_LastWrittenBlock = block;
  };

  // An item queued for an earlier task is never written into this one.
  if (item.task != m_TaskSerial) return;
  if (item.task != m_WriterTaskSerial) EnterTask(item.task);
  if (file != m_CurrentFileIndex) {
    WriteRun();
    CloseOpenFile();
    m_WriteFailureReported = false;
    // The announced size, so that the file holds no more than was sent.
    if (OpenTaskFile(file, item.name, uint64_t{last} * brelk::BLOCK_SIZE + last_length) != 0)
      return;
    m_CurrentFileIndex = file;
    start_run();
    if (first_pass != 0 && block < last) return;
    WriteRun();
    return;
  }
  if (first_pass == 0) {
    WriteRun();
    start_run();
    WriteRun();
    return;
  }
  if (block == m_LastWrittenBlock + 1 && m_BufferedBlocks < MAX_RUN_BLOCKS) {
    std::memcpy(m_WriteBuffer.data() + size_t{m_BufferedBlocks} * brelk::BLOCK_SIZE, data, length);
    ++m_BufferedBlocks;
    m_BufferedBytes += length;
    m_LastWrittenBlock = block;
    if (m_BufferedBlocks == MAX_RUN_BLOCKS || block >= last) WriteRun();
    return;
  }
  WriteRun();
  start_run();
  if (block >= last) WriteRun();
}

void CMultiCastClient::WriteRun() {
  if (m_BufferedBlocks == 0) return;
  if (m_FileOpen) {
    uint64_t offset = (uint64_t{m_LastWrittenBlock} - m_BufferedBlocks + 1) * brelk::BLOCK_SIZE;
    brelk::IoStatus st = m_File->WriteAt(offset, m_WriteBuffer.data(), m_BufferedBytes);
    // A failed write is reported once per file; the thread goes on.
    if (st != brelk::IoStatus::kOk && !m_WriteFailureReported) {
      m_WriteFailureReported = true;
      ReportTaskFailure(st == brelk::IoStatus::kDiskFull ? ERROR_DISK_FULL : ERR_TARGET_FILE_OPEN);
    }
  }
  m_BufferedBlocks = 0;
  m_BufferedBytes = 0;
}
