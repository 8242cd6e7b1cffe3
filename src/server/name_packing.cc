/*
 * Adds names in file order until one is refused, and returns that index so the caller can resume
 * there in another datagram.
 */
#include "server/name_packing.h"

#include <algorithm>

#include "protocol/compact_packets.h"

namespace brelk {

uint32_t PackNames(std::span<FileRecord *const> files, uint32_t tag, uint32_t first, uint32_t last,
                   uint8_t *out, size_t *length) {
  // With 3 files and last 9, last becomes 3: first 1 returns 4 if all fit, first 5 adds nothing
  // and returns 5.
  last = static_cast<uint32_t>(std::min<uint64_t>(last, files.size()));
  NamesPacketWriter w(out, COMPACT_MAX_DATAGRAM, tag);
  uint32_t file = first;
  for (; file <= last; ++file) {
    const FileRecord &r = *files[file - 1];
    if (!w.Add(file, r.RelativeName, static_cast<uint32_t>(r.RelativeNameLength))) break;
  }
  *length = w.size();
  return file;
}

}  // namespace brelk
