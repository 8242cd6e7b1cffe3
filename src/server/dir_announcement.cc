/*
 * Build encodes the current group of directories without changing state; Sent alone advances to
 * the next copy or group.
 */
#include "server/dir_announcement.h"

#include <algorithm>

#include "protocol/packets.h"

namespace brelk {

size_t DirAnnouncement::Build(uint8_t *out) const {
  const size_t count = std::min<size_t>(dirs_.size() - first_, MAX_DIRS_PER_PACKET);
  const uint8_t *names[MAX_DIRS_PER_PACKET];
  uint32_t lengths[MAX_DIRS_PER_PACKET];
  for (size_t i = 0; i < count; ++i) {
    names[i] = dirs_[first_ + i]->Name;
    lengths[i] = static_cast<uint32_t>(dirs_[first_ + i]->Length);
  }
  return EncodeEmptyDir(out, static_cast<uint32_t>(count), names, lengths);
}

void DirAnnouncement::Sent(uint64_t now_ms) {
  if (Ended()) return;
  if (++copy_ < kCopies) {
    due_ms_ = now_ms + copy_gap_ms_;
    return;
  }
  copy_ = 0;
  due_ms_ = 0;
  // May overshoot the list, which Ended allows for with >=: 45 directories go as 40 and 5, leaving
  // first_ at 80.
  first_ += MAX_DIRS_PER_PACKET;
}

}  // namespace brelk
