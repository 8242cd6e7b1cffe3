// ParityGroups: the parity blocks a receiver holds for groups of blocks it
// cannot give back yet. Each parity block that came stands in for one lost
// block of its group, which the receiver took off its ledger when it came;
// once a group's ledger holds none of its blocks, the group's parity goes to
// the writer, which gives the blocks back.
//
// Contract:
// - A group is a file and its first block (protocol/compact_packets.h); it
//   holds at most PARITY_GROUP_BLOCKS parity blocks of distinct numbers,
//   each with the position of the block it stands in for (lost_mask).
// - At most kMaxHeldBlocks parity blocks are held in all (about 18 MB): Full()
//   tells the caller to hold only parity that completes a group.
// - Not thread-safe: the receive thread owns it.
#ifndef BRELK_CLIENT_PARITY_GROUPS_H_
#define BRELK_CLIENT_PARITY_GROUPS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "protocol/packets.h"

namespace brelk {

class ParityGroups {
 public:
  static constexpr size_t kMaxHeldBlocks = 16384;

  struct Group {
    uint32_t lost_mask = 0;        // bit i: block first + i is stood in for
    std::vector<uint8_t> numbers;  // the parity blocks' numbers, in arrival order
    std::vector<uint8_t> data;     // their bytes, BLOCK_SIZE each
  };

  bool Holds(uint32_t file, uint32_t first) const { return groups_.count(Key(file, first)) != 0; }
  // Parity `number` of the group is held already.
  bool HasNumber(uint32_t file, uint32_t first, uint8_t number) const;
  bool Full() const { return held_ >= kMaxHeldBlocks; }
  // Holds parity `number` (its BLOCK_SIZE bytes) for block first + position.
  // REQUIRES: position < 32, not stood in for yet; the number not held.
  void Hold(uint32_t file, uint32_t first, uint8_t number, uint32_t position, Bytes parity);
  // Removes the group and hands it over (empty if none is held).
  Group Release(uint32_t file, uint32_t first);
  void Clear();
  size_t held() const { return held_; }

 private:
  static uint64_t Key(uint32_t file, uint32_t first) { return (uint64_t{file} << 32) | first; }
  std::map<uint64_t, Group> groups_;
  size_t held_ = 0;
};

}  // namespace brelk

#endif  // BRELK_CLIENT_PARITY_GROUPS_H_
