// The receiver's checks of a task against what its sender announced: blocks
// against the facts of their file, a second PKT_TASK while a task runs, and
// the failing end of a task that broke them.
#include "client/multicast_client.h"
#include "platform/debug_output.h"

using brelk::DebugText;

CMultiCastClient::BlockCheck CMultiCastClient::CheckBlockFacts(const brelk::DataPacket &pkt,
                                                               const char **name) {
  std::string text = ConvertWireName(pkt.name);
  if (text.size() > brelk::NAME_FIELD_SIZE) text.resize(brelk::NAME_FIELD_SIZE);
  switch (m_Files.Admit(pkt.file, pkt.last_block, pkt.last_length, text)) {
    case brelk::TaskFiles::Verdict::kFirstSight:
    case brelk::TaskFiles::Verdict::kAgrees:
      *name = m_Files.Name(pkt.file);
      return BlockCheck::kUse;
    case brelk::TaskFiles::Verdict::kDisagrees:
      // Only one of the versions can be the file; the first one seen stays.
      DebugText(m_Platform, "\nBrelk-----Block contradicts its file's first block, dropped!\n");
      return BlockCheck::kDrop;
    case brelk::TaskFiles::Verdict::kOverTotal:
      EndTaskFailed(ERR_TASK_MALFORMED,
                    "\nBrelk-----Files exceed the task's announced blocks, task ended!\n");
      return BlockCheck::kEnd;
    case brelk::TaskFiles::Verdict::kNoRoom:
      break;
  }
  EndTaskFailed(ERR_TASK_MALFORMED, "\nBrelk-----No room for the task's file names, task ended!\n");
  return BlockCheck::kEnd;
}

bool CMultiCastClient::RepeatOfRunningTask(brelk::TaskGate::Verdict verdict) {
  if (verdict == brelk::TaskGate::Verdict::kRepeat) return true;
  // Taking the new task would leave the running one half written while its
  // host and sender believe it goes on.
  return EndTaskFailed(
      ERR_TASK_REPLACED,
      verdict == brelk::TaskGate::Verdict::kReplacedBySender ? "\nBrelk-----A new task arrived while a task ran, task ended!\n"
                  : "\nBrelk-----Another sender's task arrived while a task ran, task ended!\n");
}

bool CMultiCastClient::EndTaskFailed(uint32_t code, const char *why) {
  DebugText(m_Platform, why);
  // The workers stop first, so that none of them reports an end of its own.
  SetAbort();
  ReportTaskFailure(code);
  return false;
}
