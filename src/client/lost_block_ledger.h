// The lost-block ledger's entry and key. The ledger maps a 20-character key,
// the file index and block number each written as ten zero-padded decimal
// digits, to the missing block; ordering by key is ordering by file, then
// block, so the smallest key is the first block still missing.
#ifndef BRELK_CLIENT_LOST_BLOCK_LEDGER_H_
#define BRELK_CLIENT_LOST_BLOCK_LEDGER_H_

#include <cstdint>
#include <string>

struct LostBlock {
  uint32_t file = 0;
  uint32_t block = 0;
};

namespace brelk {

constexpr int KEY_DIGITS = 10;

// n in decimal, zeros in front up to KEY_DIGITS characters.
std::string FormatKeyNumber(uint32_t n);
// FormatKeyNumber(file) followed by FormatKeyNumber(block).
std::string MakeLedgerKey(uint32_t file, uint32_t block);

}  // namespace brelk

#endif  // BRELK_CLIENT_LOST_BLOCK_LEDGER_H_
