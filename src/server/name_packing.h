// The sender's side of PKT_X_NAMES: the names of a run of the task's files
// packed into one datagram, for the announcement before the pass, the
// rotation during it and the answers to receivers that ask.
//
// Contract: pure; reads the records' relative names (field and length) and
// writes one datagram of at most COMPACT_MAX_DATAGRAM bytes into out.
#ifndef BRELK_SERVER_NAME_PACKING_H_
#define BRELK_SERVER_NAME_PACKING_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "server/selection_records.h"

namespace brelk {

// Packs the names of files first..last (1-based in files, last cut to its
// size) from first on, as many as fit, into out (COMPACT_MAX_DATAGRAM
// bytes). Returns the index of the first file not packed (last + 1 once all
// are); *length is the datagram's length. REQUIRES: first >= 1.
uint32_t PackNames(std::span<FileRecord *const> files, uint32_t tag, uint32_t first, uint32_t last,
                   uint8_t *out, size_t *length);

}  // namespace brelk

#endif  // BRELK_SERVER_NAME_PACKING_H_
