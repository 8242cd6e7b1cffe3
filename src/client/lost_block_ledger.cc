// The lost-block ledger: keys, the ledger operations, the ledger thread that
// expands the gaps of the first pass, and ProcessLostFile.
#include "client/lost_block_ledger.h"

#include <cstdio>

#include "client/multicast_client.h"
#include "client/relative_name.h"
#include "platform/debug_output.h"

using brelk::DebugText;
using brelk::GetPlatform;

namespace brelk {

std::string FormatKeyNumber(uint32_t n) {
  char buf[KEY_DIGITS + 1];
  std::snprintf(buf, sizeof buf, "%010lu", static_cast<unsigned long>(n));
  return std::string(buf, KEY_DIGITS);
}

std::string MakeLedgerKey(uint32_t file, uint32_t block) {
  return FormatKeyNumber(file) + FormatKeyNumber(block);
}

}  // namespace brelk

namespace {

// Expanding one gap pauses 2 ms after every 12 entries, so that a large gap
// does not hold the ledger away from the receive thread.
constexpr int kEntriesPerPause = 12;

}  // namespace

void CMultiCastClient::AddLostBlock(uint32_t file, uint32_t block) {
  std::lock_guard<std::mutex> l(m_LedgerLock);
  m_Ledger[brelk::MakeLedgerKey(file, block)] = LostBlock{file, block};
}

bool CMultiCastClient::TakeLostBlock(uint32_t file, uint32_t block) {
  std::lock_guard<std::mutex> l(m_LedgerLock);
  return m_Ledger.erase(brelk::MakeLedgerKey(file, block)) != 0;
}

LostBlock CMultiCastClient::FirstLostBlock() {
  std::lock_guard<std::mutex> l(m_LedgerLock);
  if (m_Ledger.empty()) return LostBlock{};
  return m_Ledger.begin()->second;
}

bool CMultiCastClient::NextLostBlockAfter(uint32_t file, uint32_t block, LostBlock *next) {
  std::lock_guard<std::mutex> l(m_LedgerLock);
  auto it = m_Ledger.upper_bound(brelk::MakeLedgerKey(file, block));
  if (it == m_Ledger.end()) return false;
  *next = it->second;
  return true;
}

uint32_t CMultiCastClient::LostBlockCount() {
  std::lock_guard<std::mutex> l(m_LedgerLock);
  return static_cast<uint32_t>(m_Ledger.size());
}

void CMultiCastClient::ClearLedger() {
  std::lock_guard<std::mutex> l(m_LedgerLock);
  m_Ledger.clear();
}

void CMultiCastClient::ExpandGap(const GapRecord &g) {
  int added = 0;
  auto add = [&](uint32_t file, uint64_t block) {
    AddLostBlock(file, static_cast<uint32_t>(block));
    if (++added % kEntriesPerPause == 0) GetPlatform()->SleepMs(2);
  };
  if (g.file == g.prev_file) {
    for (uint64_t n = uint64_t{g.prev_block} + 1; n < g.block; ++n) add(g.file, n);
    return;
  }
  if (g.file < g.prev_file) return;
  if (g.prev_file != 0)
    for (uint64_t n = uint64_t{g.prev_block} + 1; n <= g.prev_total; ++n) add(g.prev_file, n);
  for (uint64_t f = uint64_t{g.prev_file} + 1; f < g.file; ++f) add(static_cast<uint32_t>(f), 0);
  for (uint64_t n = 0; n < g.block; ++n) add(g.file, n);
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
      GetPlatform()->SleepMs(10);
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
  std::string name = ConvertWireName(item.name);
  if (brelk::IsSafeRelativeName(name) && !brelk::HasStrippedChar(name)) {
    std::string path = TargetPath() + "\\" + name;
    size_t slash = path.rfind('\\');
    CreateDirectoryPath(path.substr(0, slash + 1));
  }
  // Whether any block of the file arrived in this task decides, not whether
  // a file of that name exists: an older file at the target is no evidence.
  if (m_FilesSeen.count(item.file) != 0) return;
  for (uint64_t n = 1; n <= item.last_block; ++n) AddLostBlock(item.file, static_cast<uint32_t>(n));
}
