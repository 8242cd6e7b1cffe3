// UnnamedBlocks: the first-pass compact blocks that came before their
// file's name (both copies of the names before the pass were lost), held in
// arrival order until the name comes, so that a receiver that asked for the
// names loses none of them when the answer is quick.
//
// Contract:
// - Holds at most kMaxBlocks datagrams of at most COMPACT_MAX_DATAGRAM
//   bytes, copied; a datagram past either bound is refused (the caller
//   treats it as lost, and the repair fetches it). The storage is made at
//   the first Hold and kept for later tasks: 64 * 1472 bytes.
// - Front/PopFront give them back in the order they were held; Clear
//   forgets them all (a new task, the end of the first pass).
// - Not thread-safe: the receive thread owns it.
#ifndef BRELK_CLIENT_UNNAMED_BLOCKS_H_
#define BRELK_CLIENT_UNNAMED_BLOCKS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"
#include "protocol/compact_packets.h"
#include "protocol/packets.h"

namespace brelk {

class UnnamedBlocks {
 public:
  // The names go again every 64 blocks of the pass: more than that many
  // blocks come before a name only when its copies are lost again.
  static constexpr size_t kMaxBlocks = 64;

  bool Holding() const { return count_ != 0; }
  // Keeps a copy of d, received from `from`; false (nothing kept) when full
  // or when d is longer than a compact datagram.
  bool Hold(Bytes d, const SockAddr &from);
  // The oldest datagram held and its source. REQUIRES: Holding().
  Bytes Front() const;
  const SockAddr &FrontFrom() const;
  void PopFront();
  void Clear() { first_ = count_ = 0; }

 private:
  struct Entry {
    SockAddr from;
    size_t size = 0;
    std::array<uint8_t, COMPACT_MAX_DATAGRAM> bytes;
  };
  std::unique_ptr<std::array<Entry, kMaxBlocks>> entries_;
  size_t first_ = 0;  // index of the oldest
  size_t count_ = 0;
};

}  // namespace brelk

#endif  // BRELK_CLIENT_UNNAMED_BLOCKS_H_
