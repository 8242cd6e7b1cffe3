// One missing block of the lost-block ledger. The ledger itself is a
// RangeLedger (range_ledger.h) held by CMultiCastClient under m_LedgerLock;
// the client's AddLostBlock/TakeLostBlock/FirstLostBlock/... wrap it.
#ifndef BRELK_CLIENT_LOST_BLOCK_LEDGER_H_
#define BRELK_CLIENT_LOST_BLOCK_LEDGER_H_

#include <cstdint>

struct LostBlock {
  uint32_t file = 0;
  uint32_t block = 0;
  bool operator==(const LostBlock &) const = default;
};

#endif  // BRELK_CLIENT_LOST_BLOCK_LEDGER_H_
