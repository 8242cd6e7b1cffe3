// The receiver's side of the writer: the receive thread's hand-over of
// blocks and directories, the write thread, the commit barrier's ask, and
// what the writer is told of the receiver (WriterLink).
#include "client/multicast_client.h"
#include "platform/debug_output.h"

bool CMultiCastClient::QueueBlock(const brelk::DataPacket &pkt, uint32_t wait_ms,
                                  const char *name) {
  return m_WriteQueue.PutBlock(m_TaskSerial, pkt, name, wait_ms);
}

bool CMultiCastClient::QueueParityGroup(const brelk::DataPacket &pkt, const char *name,
                                        uint32_t first, uint32_t lost_mask,
                                        std::span<const uint8_t> numbers,
                                        std::span<const uint8_t> parity, uint32_t wait_ms) {
  return m_WriteQueue.PutParityGroup(m_TaskSerial, pkt, name, first, lost_mask, numbers, parity,
                                     wait_ms);
}

void CMultiCastClient::QueueDirectory(const std::string &path) {
  // A task that has failed already does not hold the receive thread up for
  // room: its files are discarded anyway.
  const uint32_t wait_ms = m_Outcome.Code() == 0 ? brelk::ReceiverCore::kQueueRoomWaitMs : 0;
  if (m_WriteQueue.PutDirectory(m_TaskSerial, path, wait_ms)) return;
  // Never made, and the task would end without it (told once).
  ReportTaskFailure(ERR_TARGET_FILE_OPEN);
}

int CMultiCastClient::WriteThreadProc(CMultiCastClient *c) {
  if (c == nullptr) return 0;
  const bool finished = c->m_Writer.Serve();
  c->m_Commit.SetWriterRunning(false);
  c->m_WriteDoneEvent->Set();
  if (finished) brelk::DebugText(c->m_Platform, "\n-------------Write");
  return 0;
}

uint32_t CMultiCastClient::CommitTask() {
  const uint32_t serial = m_TaskSerial;
  uint32_t result = 0;
  if (m_Commit.Result(serial, &result)) return result;
  if (!m_Commit.Ask(serial)) {
    // No write thread (a test or a fuzz target drives the receiver): the
    // caller is the writer.
    m_Writer.WriteQueued();
    m_Writer.ServeCommit(serial);
    m_Commit.Result(serial, &result);
    return result;
  }
  m_WriteQueue.Wake();
  if (m_Commit.Wait(serial, m_Platform.RealDuration(kCommitWaitMs), &result)) return result;
  // Cut short by a teardown, or a disk that takes longer than the wait:
  // the files are not known to be there.
  RecordFailure(ERROR_TIMEOUT);
  return m_Outcome.Code();
}

void CMultiCastClient::WriteQueuedItems() { m_Writer.WriteQueued(); }

void CMultiCastClient::WriterLink::Target(std::string *path, brelk::RootKind *kind) {
  std::lock_guard<std::mutex> l(c_.m_TargetPathLock);
  *path = c_.m_TargetPath;
  *kind = c_.m_TargetRoot;
}

uint32_t CMultiCastClient::WriterLink::CurrentTask() { return c_.m_TaskSerial; }

uint32_t CMultiCastClient::WriterLink::FileCount() { return c_.m_FileCount; }

uint32_t CMultiCastClient::WriterLink::EndCode() { return c_.m_Outcome.Code(); }

void CMultiCastClient::WriterLink::RecordFailure(uint32_t code) { c_.RecordFailure(code); }

void CMultiCastClient::WriterLink::ReportFailure(uint32_t code) { c_.ReportTaskFailure(code); }

bool CMultiCastClient::WriterLink::Aborted() { return c_.Aborted(); }

bool CMultiCastClient::WriterLink::Finished() { return c_.m_Finished.load(); }

void CMultiCastClient::WriterLink::TaskWritten(uint32_t /*code*/) {
  // The end is told once: here, unless a failure has told it already.
  brelk::ReceiverOutcome::End end;
  if (c_.m_Outcome.Finish(&end)) c_.NotifyEnd(end);
}
