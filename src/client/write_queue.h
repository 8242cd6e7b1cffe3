// WriteQueue: what the receive thread hands to the write thread, in the
// order it was received: blocks of the task's files, already decoded and
// checked, directories of the task to make, and the parity blocks that give
// back a group of blocks (queued together, all or none).
//
// Contract:
// - One thread puts (the receive thread); one thread takes (the write
//   thread, or a driver that writes on its own thread); any thread may
//   Clear, Wake or look at Size.
// - At most Capacity() items are held: waiting, or taken and not given back
//   yet (kMaxQueuedBlocks unless set lower). A put that finds no room waits
//   for it at most wait_ms (0: not at all); false means nothing was queued.
// - Items are reused: whoever takes items gives them back with Recycle once
//   done, and up to kSpareItems of them are kept for later puts, so a steady
//   stream of blocks allocates nothing.
// - A put takes the lock once; the taker takes up to kTakeBatch items, and
//   gives them back, under one lock each, so the two threads meet once per
//   batch rather than twice per block.
// - The taker sleeps in WaitForWork(seen): with nothing queued, until an
//   item is put or Generation() differs from seen (no time-out: no
//   polling). Clear and Wake move the generation on, so a taker that reads
//   Generation() before it looks at the queue and at anything else it waits
//   for (a commit asked for, the end of the task) misses no wake-up:
//   whoever changes such a thing calls Wake afterwards.
// - Wake-ups are gathered: once items are queued, the taker sleeps on until
//   wake_batch of them are (or the queue is full) or kGatherMs have passed,
//   so a stream of blocks costs the putter one wake-up per batch, not one
//   per block.
#ifndef BRELK_CLIENT_WRITE_QUEUE_H_
#define BRELK_CLIENT_WRITE_QUEUE_H_

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/packets.h"

namespace brelk {

class Platform;

// One thing for the writer to do, as decided by the receive thread.
struct WriteItem {
  enum class Kind : uint8_t { kBlock, kDirectory, kParity };
  Kind kind = Kind::kBlock;
  // kParity: the parity block's number, and the blocks of its group the
  // receiver lacks (bit i: block `block` + i; `block` is the group's first).
  uint8_t parity_number = 0;
  uint8_t parity_count = 0;  // parity items of the group, this one among them
  uint32_t lost_mask = 0;
  bool first_pass = false;   // a PKT_DATA of the first pass, not a resend
  uint16_t last_length = 0;  // bytes of the file's last block (<= BLOCK_SIZE)
  uint16_t length = 0;       // bytes of data used: the block's, or the path's
  uint32_t task = 0;         // the task serial when it was queued
  uint32_t file = 0, block = 0, last_block = 0;
  // The file's kept name (the receiver's one conversion of it); stays valid
  // until the receiver releases its names, after the writer has ended.
  const char *name = nullptr;
  // A block's bytes, or a directory's DOS path (at most MAX_PATH).
  std::array<uint8_t, BLOCK_SIZE> data{};

  Bytes Data() const { return Bytes(data.data(), length); }
  std::string_view Path() const {
    return std::string_view(reinterpret_cast<const char *>(data.data()), length);
  }
};

// Items taken together, in queue order.
using WriteBatch = std::vector<std::unique_ptr<WriteItem>>;

class WriteQueue {
 public:
  // The most items held (about 36 MB), so a writer that falls behind
  // costs repairs, not memory without end.
  static constexpr size_t kMaxQueuedBlocks = 32768;
  static constexpr size_t kSpareItems = 1024;
  // A gathering taker sleeps until this many items wait, or kGatherMs have
  // passed: at most a few hundred wake-ups a second, each writing long runs.
  static constexpr size_t kWakeBatch = 128;
  static constexpr uint32_t kGatherMs = 5;
  // The most items one take hands over (about 280 KB): the writer looks at
  // a cut-short task again after at most that many.
  static constexpr size_t kTakeBatch = 256;
  // The most items one put queues together (a parity group's).
  static constexpr size_t kMaxItemsPerPut = 32;

  // platform: the clock of a put's wait; it outlives the queue.
  explicit WriteQueue(Platform &platform) : platform_(platform) {}
  WriteQueue(const WriteQueue &) = delete;
  WriteQueue &operator=(const WriteQueue &) = delete;

  // Block pkt.block of file pkt.file for task, with the file's kept name.
  // REQUIRES: the block passed the receiver's checks (its data holds the
  // block's length); a block that does not is refused (false).
  bool PutBlock(uint32_t task, const DataPacket &pkt, const char *name, uint32_t wait_ms);
  // The directory dos_path of task (false as PutBlock, or for a path
  // longer than an item holds).
  bool PutDirectory(uint32_t task, std::string_view dos_path, uint32_t wait_ms);
  // The parity blocks (each BLOCK_SIZE bytes, numbers[i] the number of
  // parity[i]) that give back the blocks lost_mask marks in the group that
  // begins at block `first` of pkt.file (pkt gives the file's facts): all
  // of them as consecutive items, or none (false).
  bool PutParityGroup(uint32_t task, const DataPacket &pkt, const char *name, uint32_t first,
                      uint32_t lost_mask, std::span<const uint8_t> numbers,
                      std::span<const uint8_t> parity, uint32_t wait_ms);

  // The oldest item, or nullptr when none waits.
  std::unique_ptr<WriteItem> Take();
  // Appends the oldest waiting items, at most max, to *out (left empty when
  // none waits).
  void Take(WriteBatch *out, size_t max = kTakeBatch);
  void Recycle(std::unique_ptr<WriteItem> item);
  // Gives back every item of *items (which is left empty).
  void Recycle(WriteBatch *items);
  uint64_t Generation();
  // Returns once Generation() != seen, or items wait (see above).
  void WaitForWork(uint64_t seen);
  void Wake();
  // Drops every waiting item (a new task, a teardown) and wakes both sides.
  void Clear();
  size_t Size();
  size_t Capacity();
  // Tests: a smaller bound; the number of items that wakes the taker at once.
  void SetCapacity(size_t items);
  void SetWakeBatch(size_t items);

 private:
  // Waits for room for n items, then queues n items filled by fill(item, i)
  // (under the lock: a copy of at most one block each). False, and nothing
  // queued, when no room or not enough items were found.
  template <typename Fill>
  bool Put(uint32_t wait_ms, Fill fill, size_t n = 1);
  // Keeps item as a spare, or frees it. REQUIRES: mu_ held.
  void Keep(std::unique_ptr<WriteItem> item);
  // The queued items that end a gathering wait. REQUIRES: mu_ held.
  size_t Batch() const;

  Platform &platform_;
  std::mutex mu_;
  std::condition_variable room_, work_;
  std::deque<std::unique_ptr<WriteItem>> items_;
  std::array<std::unique_ptr<WriteItem>, kSpareItems> spares_;
  size_t spare_count_ = 0;  // the first spare_count_ of spares_ are held
  size_t in_hand_ = 0;      // taken and not given back yet
  size_t capacity_ = kMaxQueuedBlocks;
  size_t wake_batch_ = kWakeBatch;
  uint64_t generation_ = 0;
  // The taker sleeps with nothing queued (idle_) or while it gathers.
  bool idle_ = false, gathering_ = false;
};

}  // namespace brelk

#endif  // BRELK_CLIENT_WRITE_QUEUE_H_
