// The write thread: takes the received blocks in arrival order and writes
// consecutive blocks of one file in runs of up to 30; CreateDirectoryPath.
#include <cstring>

#include "client/multicast_client.h"
#include "client/relative_name.h"
#include "platform/debug_output.h"

using brelk::DebugText;
using brelk::GetPlatform;

namespace {

// Characters the writer takes out of a composed path.
bool IsStrippedChar(char ch) { return std::strchr("/*?><", ch) != nullptr && ch != '\0'; }

std::string StripChars(const std::string &s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s)
    if (!IsStrippedChar(ch)) out += ch;
  return out;
}

// A file that is no longer at its place when the writer leaves it (its
// folder was removed while it was written) did not arrive, whatever the
// writes said: the task must not end as a success.
void CheckOpenFileStillThere(CMultiCastClient *c) {
  if (!c->m_FileOpen || c->m_WriteFailureReported) return;
  if (GetPlatform()->QueryPath(c->m_OpenFileName) == brelk::PathKind::kFile) return;
  c->m_WriteFailureReported = true;
  uint32_t none = 0;
  c->m_EndCode.compare_exchange_strong(none, ERR_TARGET_FILE_OPEN);
  c->SendFinish(1);
  c->NotifyEnd(ERR_TARGET_FILE_OPEN, 0);
}

}  // namespace

int CMultiCastClient::WriteThreadProc(CMultiCastClient *c) {
  if (c == nullptr) return 0;
  brelk::Platform *p = GetPlatform();
  c->m_BufferedBlocks = 0;
  c->m_BufferedBytes = 0;
  for (;;) {
    if (c->Aborted()) {
      c->m_WriteDoneEvent->Set();
      return 0;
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
    bool finished;
    {
      std::lock_guard<std::mutex> l(c->m_FinishedLock);
      finished = c->m_Finished;
    }
    if (finished) {
      // Blocks that came out of order can leave a run pending.
      c->WriteRun();
      CheckOpenFileStillThere(c);
      // 0/1 tells the host that every block is on disk; anything less ends
      // with the code of what went wrong.
      uint32_t code = c->m_EndCode;
      if (code != 0)
        c->NotifyEnd(code, 0);
      else
        p->PostMessage(c->m_HostWnd, WM_TRANS_END, 0, 1);
      c->m_WriteDoneEvent->Set();
      DebugText("\n-------------Write");
      return 0;
    }
    p->SleepMs(5);
  }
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

  uint32_t serial = m_TaskSerial;
  if (serial != m_WriterTaskSerial) {
    WriteRun();
    if (m_FileOpen) {
      m_File.reset();
      m_FileOpen = false;
    }
    m_CurrentFileIndex = 0;
    m_WriterTaskSerial = serial;
  }
  if (file != m_CurrentFileIndex) {
    brelk::NameField field{b + brelk::DATA_NAME_OFFSET,
                           brelk::ReadU32(b + brelk::DATA_NAME_LENGTH_OFFSET)};
    std::string name = ConvertWireName(field);
    std::string path = TargetPath() + name;
    bool safe = brelk::IsSafeRelativeName(name);
    if (safe) CreateDirectoryPath(path.substr(0, path.rfind('\\') + 1));
    WriteRun();
    CheckOpenFileStillThere(this);
    if (m_FileOpen) {
      m_File.reset();
      m_FileOpen = false;
    }
    path = StripChars(path);
    if (path.size() > brelk::MAX_PATH) {
      RecordFailure(ERR_PATH_TOO_LONG);
      SendFinish(1);
      NotifyEnd(ERR_PATH_TOO_LONG, 0);
      return;
    }
    // Taking characters out can make a new ".." (".?."), so the name is
    // checked again in the form that is opened.
    std::unique_ptr<brelk::File> f;
    if (safe && brelk::IsSafeRelativeName(StripChars(name))) {
      f = GetPlatform()->OpenFile(path, brelk::FileMode::kWriteExisting);
      if (!f) f = GetPlatform()->OpenFile(path, brelk::FileMode::kCreate);
    }
    if (!f) {
      RecordFailure(ERR_TARGET_FILE_OPEN);
      SendFinish(1);
      NotifyEnd(ERR_TARGET_FILE_OPEN, 0);
      return;
    }
    m_File = std::move(f);
    m_FileOpen = true;
    m_OpenFileName = path;
    m_WriteFailureReported = false;
    m_CurrentFileIndex = file;
    // The announced size, so that nothing of an older, longer file stays
    // behind the received bytes.
    brelk::IoStatus st =
        m_File->SetLength(uint64_t{last} * brelk::BLOCK_SIZE + last_length);
    if (st != brelk::IoStatus::kOk) {
      m_WriteFailureReported = true;
      uint32_t code = st == brelk::IoStatus::kDiskFull ? ERROR_DISK_FULL : ERR_TARGET_FILE_OPEN;
      RecordFailure(code);
      SendFinish(1);
      NotifyEnd(code, 0);
    }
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
      uint32_t code = st == brelk::IoStatus::kDiskFull ? ERROR_DISK_FULL : ERR_TARGET_FILE_OPEN;
      RecordFailure(code);
      SendFinish(1);
      NotifyEnd(code, 0);
    }
  }
  m_BufferedBlocks = 0;
  m_BufferedBytes = 0;
}

int CMultiCastClient::CreateDirectoryPath(std::string path) {
  brelk::Platform *p = GetPlatform();
  if (p->QueryPath(path) != brelk::PathKind::kMissing) return 1;
  if (path.size() == 2) return 1;
  path += '\\';
  for (size_t i = path.find('\\'); i != std::string::npos; i = path.find('\\', i + 1))
    p->CreateDirectory(path.substr(0, i + 1));
  return 1;
}
