// The write thread: takes the queued items in arrival order, writes
// consecutive blocks of one file in runs of up to MAX_RUN_BLOCKS into the
// temporary files of the task (task_commit.cc), makes the task's
// directories, and serves the commit at the task's end.
#include <algorithm>
#include <bit>
#include <cstring>

#include "client/task_writer.h"
#include "platform/debug_output.h"
#include "protocol/compact_packets.h"
#include "protocol/parity_code.h"

namespace brelk {

TaskWriter::TaskWriter(Platform &platform, WriterContext &context, WriteQueue &queue,
                       CommitBarrier &commit)
    : m_Platform(platform), m_Context(context), m_Queue(queue), m_Commit(commit) {
  m_Taken.reserve(WriteQueue::kTakeBatch);
}

bool TaskWriter::Serve() {
  m_BufferedBlocks = 0;
  m_BufferedBytes = 0;
  for (;;) {
    // Read before anything it might be woken for: a change after this
    // point moves the generation on, and the wait below returns at once.
    const uint64_t seen = m_Queue.Generation();
    if (m_Context.Aborted()) {
      // A task cut short leaves nothing behind but what was there before.
      WriteRun();
      CloseOpenFile();
      Discard();
      return false;
    }
    // The request is read before the queue: every item queued before it
    // is then taken below, so a commit never overtakes its task's blocks
    // or directories.
    const uint32_t asked = m_Commit.Pending();
    m_Queue.Take(&m_Taken);
    if (!m_Taken.empty()) {
      for (const std::unique_ptr<WriteItem> &item : m_Taken) Write(*item);
      m_Queue.Recycle(&m_Taken);
      continue;
    }
    if (asked != 0) {
      ServeCommit(asked);
      continue;
    }
    if (m_Context.Finished()) {
      // A task that ended without asking for its commit (the sender gave up
      // on this receiver, say) is committed or discarded here, so its end
      // is told as it is.
      const uint32_t serial = m_Context.CurrentTask();
      uint32_t result;
      if (!m_Commit.Result(serial, &result)) ServeCommit(serial);
      // 0 tells the host that every file is on disk under its name;
      // anything less ends with the code of what went wrong.
      m_Context.TaskWritten(m_Context.EndCode());
      return true;
    }
    // A new task that brought no item yet: the old one's files go now.
    const uint32_t current = m_Context.CurrentTask();
    if (current != m_WriterTaskSerial) EnterTask(current);
    m_Queue.WaitForWork(seen);
  }
}

void TaskWriter::WriteQueued() {
  for (;;) {
    m_Queue.Take(&m_Taken);
    if (m_Taken.empty()) break;
    for (const std::unique_ptr<WriteItem> &item : m_Taken) Write(*item);
    m_Queue.Recycle(&m_Taken);
  }
  WriteRun();
}

void TaskWriter::Write(const WriteItem &item) {
  // An item queued for an earlier task is never written into this one.
  if (item.task != m_Context.CurrentTask()) return;
  if (item.task != m_WriterTaskSerial) EnterTask(item.task);
  if (item.kind == WriteItem::Kind::kDirectory)
    MakeQueuedDirectory(item);
  else if (item.kind == WriteItem::Kind::kParity)
    TakeParity(item);
  else
    WriteBlock(item);
}

void TaskWriter::MakeQueuedDirectory(const WriteItem &item) {
  if (CreateDirectoryPath(std::string(item.Path())) != 0) return;
  // A directory of the tree that cannot be made means the tree is not what
  // was sent; its announcement comes several times, so the failure is
  // reported to the sender and the host once.
  if (m_Context.EndCode() == 0) m_Context.ReportFailure(ERR_TARGET_FILE_OPEN);
}

void TaskWriter::CloseOpenFile() {
  m_File.reset();
  m_UnstartedBytes = 0;
}

void TaskWriter::StartWriteback() {
  if (m_File && m_UnstartedBytes != 0)
    m_File->StartWriteback(m_UnstartedFrom, m_UnstartedTo - m_UnstartedFrom);
  m_UnstartedBytes = 0;
}

void TaskWriter::WriteBlock(const WriteItem &item) {
  const uint32_t block = item.block, last = item.last_block;
  const uint32_t length = item.length;
  const uint8_t *data = item.data.data();

  auto start_run = [&] {
    std::memcpy(m_WriteBuffer.data(), data, length);
    m_BufferedBlocks = 1;
    m_BufferedBytes = length;
    m_LastWrittenBlock = block;
  };

  if (item.file != m_CurrentFileIndex) {
    if (!OpenForBlock(item)) return;
    start_run();
    if (item.first_pass && block < last) return;
    WriteRun();
    return;
  }
  if (!item.first_pass) {
    WriteRun();
    start_run();
    WriteRun();
    return;
  }
  if (block == m_LastWrittenBlock + 1 && m_BufferedBlocks < MAX_RUN_BLOCKS) {
    std::memcpy(m_WriteBuffer.data() + size_t{m_BufferedBlocks} * BLOCK_SIZE, data, length);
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

bool TaskWriter::OpenForBlock(const WriteItem &item) {
  WriteRun();
  if (item.file == m_CurrentFileIndex) return m_File != nullptr;
  // The file may not be complete yet (its resends come later), but most of
  // it is: its data can go to the disk while the next file arrives.
  StartWriteback();
  CloseOpenFile();
  m_WriteFailureReported = false;
  // The announced size, so that the file holds no more than was sent.
  if (OpenTaskFile(item.file, item.name,
                   uint64_t{item.last_block} * BLOCK_SIZE + item.last_length) != 0)
    return false;
  m_CurrentFileIndex = item.file;
  return m_File != nullptr;
}

void TaskWriter::TakeParity(const WriteItem &item) {
  // The receive thread queues a group's items together; anything else (a
  // group of an earlier task, say) starts the gathering afresh.
  if (item.task != m_ParityTask || item.file != m_ParityFile || item.block != m_ParityFirst)
    m_ParityHeld = 0;
  m_ParityTask = item.task;
  m_ParityFile = item.file;
  m_ParityFirst = item.block;
  if (m_ParityHeld >= m_ParityNumbers.size()) return;
  m_ParityNumbers[m_ParityHeld] = item.parity_number;
  std::memcpy(m_ParityData.data() + m_ParityHeld * BLOCK_SIZE, item.data.data(), BLOCK_SIZE);
  if (++m_ParityHeld < item.parity_count) return;
  RecoverGroup(item);
  m_ParityHeld = 0;
}

void TaskWriter::RecoverGroup(const WriteItem &item) {
  auto fail = [&] {
    if (m_Context.EndCode() == 0) m_Context.ReportFailure(ERR_TARGET_FILE_OPEN);
  };
  uint32_t first, last;
  ParityGroupOf(item.block, item.last_block, &first, &last);
  const size_t blocks = last - first + 1;
  if (first != item.block || m_ParityHeld != item.parity_count ||
      static_cast<size_t>(std::popcount(item.lost_mask)) != m_ParityHeld ||
      (blocks < PARITY_GROUP_BLOCKS && (item.lost_mask >> blocks) != 0))
    return fail();
  // Every other block of the group was written before these items came.
  if (!OpenForBlock(item)) return;
  std::array<uint8_t, WriteQueue::kMaxItemsPerPut> lost{};
  size_t n = 0;
  ParityDecoder decoder;
  for (size_t i = 0; i < blocks; ++i)
    if ((item.lost_mask >> i) & 1) lost[n++] = static_cast<uint8_t>(i);
  if (!decoder.Start(BLOCK_SIZE, std::span<const uint8_t>(lost.data(), n),
                     std::span<const uint8_t>(m_ParityNumbers.data(), n)))
    return fail();
  for (size_t r = 0; r < n; ++r)
    decoder.AddParity(r, std::span<const uint8_t>(m_ParityData.data() + r * BLOCK_SIZE, BLOCK_SIZE));
  auto length_of = [&](uint32_t block) {
    return block == item.last_block ? size_t{item.last_length} : size_t{BLOCK_SIZE};
  };
  // The group is read back whole, in one read (the lost blocks' bytes are
  // whatever the file holds there, and are not used).
  const size_t bytes = (blocks - 1) * BLOCK_SIZE + length_of(last);
  if (m_File->ReadAt(uint64_t{first} * BLOCK_SIZE, m_GroupData.data(), bytes) !=
      static_cast<int64_t>(bytes))
    return fail();
  for (size_t i = 0; i < blocks; ++i) {
    if ((item.lost_mask >> i) & 1) continue;
    const uint32_t block = first + static_cast<uint32_t>(i);
    decoder.AddPresent(i, std::span<const uint8_t>(m_GroupData.data() + i * BLOCK_SIZE,
                                                   length_of(block)));
  }
  WriteItem out;
  out.task = item.task;
  out.file = item.file;
  out.last_block = item.last_block;
  out.last_length = item.last_length;
  out.name = item.name;
  for (size_t c = 0; c < n; ++c) {
    out.block = first + lost[c];
    out.length = static_cast<uint16_t>(length_of(out.block));
    if (!decoder.Recovered(c, out.data)) return fail();
    WriteBlock(out);
  }
}

void TaskWriter::WriteRun() {
  if (m_BufferedBlocks == 0) return;
  if (m_File) {
    uint64_t offset = (uint64_t{m_LastWrittenBlock} - m_BufferedBlocks + 1) * BLOCK_SIZE;
    IoStatus st = m_File->WriteAt(offset, m_WriteBuffer.data(), m_BufferedBytes);
    if (st == IoStatus::kOk && m_BufferedBytes != 0) {
      const uint64_t end = offset + m_BufferedBytes;
      if (m_UnstartedBytes == 0) {
        m_UnstartedFrom = offset;
        m_UnstartedTo = end;
      } else {
        m_UnstartedFrom = std::min(m_UnstartedFrom, offset);
        m_UnstartedTo = std::max(m_UnstartedTo, end);
      }
      m_UnstartedBytes += m_BufferedBytes;
      if (m_UnstartedBytes >= kStartWritebackEvery) StartWriteback();
    }
    // A failed write is reported once per file; the thread goes on.
    if (st != IoStatus::kOk && !m_WriteFailureReported) {
      m_WriteFailureReported = true;
      DebugCause(m_Platform);
      m_Context.ReportFailure(st == IoStatus::kDiskFull ? ERROR_DISK_FULL : ERR_TARGET_FILE_OPEN);
    }
  }
  m_BufferedBlocks = 0;
  m_BufferedBytes = 0;
}

}  // namespace brelk
