// The hand-over from the receive thread to the write thread (see
// write_queue.h).
#include "client/write_queue.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "protocol/compact_packets.h"

namespace brelk {

// Giving back a wholly lost group takes as many parity blocks as it has blocks, and they all go in
// one Put, which refuses more than kMaxItemsPerPut items.
static_assert(PARITY_GROUP_BLOCKS <= WriteQueue::kMaxItemsPerPut);

// Obtains all n items before it queues the first, so a failed allocation leaves the queue as it
// was. The fill runs before Put returns, which is why the callers' lambdas may capture by
// reference.
template <typename Fill>
bool WriteQueue::Put(uint32_t wait_ms, Fill fill, size_t n) {
  bool wake;
  {
    std::unique_lock<std::mutex> l(mu_);
    // Items in hand count against the bound too: with capacity 100, 90 waiting and 8 taken, a put
    // of 2 fits, but a put of 3 must wait until Recycle lowers in_hand_.
    auto room = [this, n] { return items_.size() + in_hand_ + n <= capacity_; };
    if (!room() && (wait_ms == 0 || !room_.wait_for(l, platform_.RealDuration(wait_ms), room)))
      return false;
    std::array<std::unique_ptr<WriteItem>, kMaxItemsPerPut> made;
    if (n == 0 || n > made.size()) return false;
    for (size_t i = 0; i < n; ++i) {
      if (spare_count_ > 0)
        made[i] = std::move(spares_[--spare_count_]);
      else
        made[i].reset(new (std::nothrow) WriteItem());  // only until the spares fill
      if (!made[i]) {
        for (size_t j = 0; j < i; ++j) Keep(std::move(made[j]));
        return false;
      }
    }
    const size_t before = items_.size();
    for (size_t i = 0; i < n; ++i) {
      fill(*made[i], i);
      items_.push_back(std::move(made[i]));
    }
    // An idle taker needs one notice, for the item that ends the emptiness. A gathering taker is
    // notified only once a batch is there; short of that, its own time-out wakes it.
    wake = (idle_ && before == 0) || (gathering_ && items_.size() >= Batch());
  }
  if (wake) work_.notify_one();
  return true;
}

// The capacity caps the batch: with capacity 10 and wake_batch_ 128 the taker is woken at 10,
// because 128 items could never wait at once and each gathering would last the full kGatherMs.
// Capacity 0 gives 1.
size_t WriteQueue::Batch() const { return std::min(wake_batch_, std::max<size_t>(capacity_, 1)); }

bool WriteQueue::PutBlock(uint32_t task, const DataPacket &pkt, const char *name,
                          uint32_t wait_ms) {
  if (pkt.last_length > BLOCK_SIZE || pkt.block > pkt.last_block) return false;
  // Only the last block may be short: with last_block 5 and last_length 100, block 5 copies 100
  // bytes and block 4 a whole BLOCK_SIZE.
  const size_t length = pkt.block == pkt.last_block ? pkt.last_length : BLOCK_SIZE;
  if (pkt.data.size() < length) return false;
  return Put(wait_ms, [&](WriteItem &item, size_t) {
    // A spare still holds the values of its last use, so the fill sets the block's fields anew.
    // The parity fields stay as they were and count only for kParity.
    item.kind = WriteItem::Kind::kBlock;
    item.task = task;
    item.file = pkt.file;
    item.block = pkt.block;
    item.last_block = pkt.last_block;
    item.last_length = pkt.last_length;
    item.first_pass = pkt.data_flag != 0;
    item.name = name;
    item.length = static_cast<uint16_t>(length);
    if (length != 0) std::memcpy(item.data.data(), pkt.data.data(), length);
  });
}

bool WriteQueue::PutDirectory(uint32_t task, std::string_view dos_path, uint32_t wait_ms) {
  if (dos_path.size() > BLOCK_SIZE) return false;
  return Put(wait_ms, [&](WriteItem &item, size_t) {
    item.kind = WriteItem::Kind::kDirectory;
    item.task = task;
    // Overwrites what a reused item may still hold from a block, so that no old file number or
    // name pointer goes along with a directory.
    item.file = item.block = item.last_block = 0;
    item.last_length = 0;
    item.first_pass = false;
    item.name = nullptr;
    item.length = static_cast<uint16_t>(dos_path.size());
    if (!dos_path.empty()) std::memcpy(item.data.data(), dos_path.data(), dos_path.size());
  });
}

bool WriteQueue::PutParityGroup(uint32_t task, const DataPacket &pkt, const char *name,
                                uint32_t first, uint32_t lost_mask,
                                std::span<const uint8_t> numbers, std::span<const uint8_t> parity,
                                uint32_t wait_ms) {
  const size_t n = numbers.size();
  // There must be one parity block for each lost block: lost_mask 0b1010 marks blocks first + 1
  // and first + 3, so it needs two numbers and 2 * BLOCK_SIZE bytes of parity.
  if (n == 0 || n > kMaxItemsPerPut || parity.size() != n * BLOCK_SIZE ||
      static_cast<size_t>(std::popcount(lost_mask)) != n || pkt.last_length > BLOCK_SIZE ||
      first == 0 || first > pkt.last_block)
    return false;
  return Put(
      wait_ms,
      [&](WriteItem &item, size_t i) {
        item.kind = WriteItem::Kind::kParity;
        item.task = task;
        item.file = pkt.file;
        item.block = first;
        item.last_block = pkt.last_block;
        item.last_length = pkt.last_length;
        item.first_pass = false;
        item.name = name;
        item.parity_number = numbers[i];
        item.parity_count = static_cast<uint8_t>(n);
        item.lost_mask = lost_mask;
        item.length = static_cast<uint16_t>(BLOCK_SIZE);
        std::memcpy(item.data.data(), parity.data() + i * BLOCK_SIZE, BLOCK_SIZE);
      },
      n);
}

std::unique_ptr<WriteItem> WriteQueue::Take() {
  std::lock_guard<std::mutex> l(mu_);
  if (items_.empty()) return nullptr;
  std::unique_ptr<WriteItem> item = std::move(items_.front());
  items_.pop_front();
  // Taking moves an item from waiting to in hand, so it frees no room for a put; only Recycle
  // does.
  ++in_hand_;
  return item;
}

void WriteQueue::Take(WriteBatch *out, size_t max) {
  std::lock_guard<std::mutex> l(mu_);
  const size_t n = std::min(max, items_.size());
  for (size_t i = 0; i < n; ++i) {
    out->push_back(std::move(items_.front()));
    items_.pop_front();
  }
  in_hand_ += n;
}

void WriteQueue::Keep(std::unique_ptr<WriteItem> item) {
  if (spare_count_ < kSpareItems) spares_[spare_count_++] = std::move(item);
}

void WriteQueue::Recycle(std::unique_ptr<WriteItem> item) {
  if (!item) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    Keep(std::move(item));
    if (in_hand_ > 0) --in_hand_;
  }
  room_.notify_one();
}

void WriteQueue::Recycle(WriteBatch *items) {
  if (items->empty()) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The spares are a stack: the next put fills the item written last, the
    // one most likely still in the cache.
    for (auto it = items->begin(); it != items->end(); ++it) {
      // An entry moved out of the batch is null here and is not counted as given back; it stays in
      // hand until it is recycled by itself.
      if (*it) {
        Keep(std::move(*it));
        if (in_hand_ > 0) --in_hand_;
      }
    }
  }
  items->clear();
  room_.notify_one();
}

uint64_t WriteQueue::Generation() {
  std::lock_guard<std::mutex> l(mu_);
  return generation_;
}

// Sleeps in two stages: without limit for a first item, then at most kGatherMs for a full batch.
// One item waiting with the default batch of 128 costs up to 5 ms; 128 waiting return at once. A
// changed generation ends either stage, so the caller may come back to an empty queue.
void WriteQueue::WaitForWork(uint64_t seen) {
  std::unique_lock<std::mutex> l(mu_);
  if (items_.empty()) {
    idle_ = true;
    work_.wait(l, [&] { return generation_ != seen || !items_.empty(); });
    idle_ = false;
  }
  if (generation_ != seen || items_.size() >= Batch()) return;
  gathering_ = true;
  work_.wait_for(l, platform_.RealDuration(kGatherMs),
                 [&] { return generation_ != seen || items_.size() >= Batch(); });
  gathering_ = false;
}

void WriteQueue::Wake() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Changed under the lock, so the change cannot fall between the taker's test of the generation
    // and its sleep, where the notice would be lost.
    ++generation_;
  }
  work_.notify_all();
}

// Items already taken are not touched and still use up capacity until they are recycled.
void WriteQueue::Clear() {
  {
    std::lock_guard<std::mutex> l(mu_);
    while (!items_.empty()) {
      Keep(std::move(items_.front()));
      items_.pop_front();
    }
    ++generation_;
  }
  work_.notify_all();
  room_.notify_all();
}

size_t WriteQueue::Size() {
  std::lock_guard<std::mutex> l(mu_);
  return items_.size();
}

size_t WriteQueue::Capacity() {
  std::lock_guard<std::mutex> l(mu_);
  return capacity_;
}

void WriteQueue::SetWakeBatch(size_t items) {
  std::lock_guard<std::mutex> l(mu_);
  wake_batch_ = std::max<size_t>(items, 1);
}

// A lower bound drops nothing: puts find no room until enough items are recycled or cleared. A
// higher one may make room at once, hence the notice to a waiting put.
void WriteQueue::SetCapacity(size_t items) {
  {
    std::lock_guard<std::mutex> l(mu_);
    capacity_ = items;
  }
  room_.notify_all();
}

}  // namespace brelk
