#include "client/task_names.h"

#include <algorithm>
#include <cstring>

namespace brelk {

void TaskNames::StartTask(uint32_t file_count) {
  file_count_ = file_count;
  std::vector<Slot>().swap(slots_);
  std::vector<uint8_t>().swap(bytes_);
}

bool TaskNames::Keep(uint32_t file, const uint8_t *bytes, uint32_t length) {
  if (file == 0 || file > file_count_ || length == 0 || length > NAME_FIELD_SIZE) return false;
  if (bytes_.size() + length > kMaxBytes) return false;
  if (slots_.empty()) slots_.resize(file_count_);
  Slot &s = slots_[file - 1];
  if (s.length != 0) return false;
  s.offset = static_cast<uint32_t>(bytes_.size());
  s.length = length;
  // Grown by doubling, but never past the cap: the store's memory is the
  // cap at most, not twice what the last doubling would make it.
  if (bytes_.size() + length > bytes_.capacity())
    bytes_.reserve(std::min(kMaxBytes, std::max(2 * bytes_.capacity(), bytes_.size() + length)));
  bytes_.insert(bytes_.end(), bytes, bytes + length);
  return true;
}

bool TaskNames::Has(uint32_t file) const {
  return file != 0 && file <= slots_.size() && slots_[file - 1].length != 0;
}

uint32_t TaskNames::Fill(uint32_t file, uint8_t *field) const {
  if (!Has(file)) return 0;
  const Slot &s = slots_[file - 1];
  std::memcpy(field, bytes_.data() + s.offset, s.length);
  std::memset(field + s.length, 0, NAME_FIELD_SIZE - s.length);
  return s.length;
}

}  // namespace brelk
