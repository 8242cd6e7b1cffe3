// The lost-block ledger's operations on the client, the ledger thread that
// expands the gaps of the first pass, and ProcessLostFile.
#include "client/lost_block_ledger.h"

#include <algorithm>

#include "client/multicast_client.h"
#include "platform/debug_output.h"

using brelk::DebugText;
using brelk::GetPlatform;
using brelk::RangeLedger;

namespace {

void NoteFull(std::atomic<bool> *full, RangeLedger::Result r) {
  if (r == RangeLedger::Result::kFull) full->store(true);
}

}  // namespace

void CMultiCastClient::AddLostBlock(uint32_t file, uint32_t block) {
  AddLostBlocks(file, block, block);
}

void CMultiCastClient::AddLostBlocks(uint32_t file, uint32_t first, uint32_t last) {
  std::lock_guard<std::mutex> l(m_LedgerLock);
  NoteFull(&m_LedgerFull, m_Ledger.AddBlocks(file, first, last));
}

void CMultiCastClient::AddLostFileHeads(uint32_t first, uint32_t last) {
  std::lock_guard<std::mutex> l(m_LedgerLock);
  NoteFull(&m_LedgerFull, m_Ledger.AddFileHeads(first, last));
}

bool CMultiCastClient::TakeLostBlock(uint32_t file, uint32_t block) {
  std::lock_guard<std::mutex> l(m_LedgerLock);
  switch (m_Ledger.TakeBlock(file, block)) {
    case RangeLedger::Take::kTaken:
      return true;
    case RangeLedger::Take::kFull:
      m_LedgerFull = true;
      return false;
    case RangeLedger::Take::kAbsent:
      break;
  }
  return false;
}

LostBlock CMultiCastClient::FirstLostBlock() {
  std::lock_guard<std::mutex> l(m_LedgerLock);
  LostBlock first;
  m_Ledger.First(&first);
  return first;
}

bool CMultiCastClient::NextLostBlockAfter(uint32_t file, uint32_t block, LostBlock *next) {
  std::lock_guard<std::mutex> l(m_LedgerLock);
  return m_Ledger.NextAfter(file, block, next);
}

uint32_t CMultiCastClient::LostBlockCount() {
  std::lock_guard<std::mutex> l(m_LedgerLock);
  return static_cast<uint32_t>(std::min<uint64_t>(m_Ledger.Count(), UINT32_MAX));
}

void CMultiCastClient::ClearLedger() {
  std::lock_guard<std::mutex> l(m_LedgerLock);
  m_Ledger.Clear();
}

void CMultiCastClient::StartLedgerTask(uint32_t task) {
  std::lock_guard<std::mutex> l(m_LedgerLock);
  m_Ledger.Clear();
  m_LedgerTask = task;
  m_LedgerFull = false;
}

void CMultiCastClient::ExpandGap(const GapRecord &g) {
  // Each part is one range, whatever its length: a hole of any size costs a
  // few tree steps, so the thread needs no pauses.
  std::lock_guard<std::mutex> l(m_LedgerLock);
  if (g.task != m_LedgerTask) return;
  auto note = [this](RangeLedger::Result r) { NoteFull(&m_LedgerFull, r); };
  if (g.file == g.prev_file) {
    if (g.block > g.prev_block + uint64_t{1})
      note(m_Ledger.AddBlocks(g.file, g.prev_block + 1, g.block - 1));
    return;
  }
  if (g.file < g.prev_file) return;
  if (g.prev_file != 0 && g.prev_block < g.prev_total)
    note(m_Ledger.AddBlocks(g.prev_file, g.prev_block + 1, g.prev_total));
  // The files in between by their block 0 only, then the head of the new
  // file.
  if (g.block > 0) {
    note(m_Ledger.AddFileHeads(g.prev_file + 1, g.file));
    note(m_Ledger.AddBlocks(g.file, 1, g.block - 1));
  } else if (g.file > g.prev_file + 1) {
    note(m_Ledger.AddFileHeads(g.prev_file + 1, g.file - 1));
  }
}

int CMultiCastClient::LedgerThreadProc(CMultiCastClient *c) {
  if (c == nullptr) return 0;
  for (;;) {
    if (c->FinishedOrAborted()) break;
    GapRecord gap{};
    bool have = false;
    {
      std::lock_guard<std::mutex> l(c->m_GapQueueLock);
      if (!c->m_GapQueue.empty()) {
        gap = c->m_GapQueue.front();
        c->m_GapQueue.pop_front();
        have = true;
      }
    }
    if (!have) {
      bool first_pass;
      {
        std::lock_guard<std::mutex> l(c->m_FirstPassLock);
        first_pass = c->m_FirstPass;
      }
      if (!first_pass) break;
      c->m_Platform.SleepMs(10);
      continue;
    }
    c->ExpandGap(gap);
  }
  c->m_LedgerDoneEvent->Set();
  return 0;
}

void CMultiCastClient::ProcessLostFile(const brelk::DataPacket &item) {
  DebugText("\n");
  DebugText("Process Lost");
  DebugText("\n");
  // Whether any block of the file arrived in this task decides, not whether
  // a file of that name exists: an older file at the target is no evidence.
  // (The writer makes the file's folders when it opens the file.)
  if (m_Files.BlockTaken(item.file)) return;
  AddLostBlocks(item.file, 1, item.last_block);
}
