/*
 * Walks a cursor block by block through the files, recomputing the per-file fields each time it
 * enters another file.
 */
#include "server/data_pass.h"

namespace brelk {

DataPass::DataPass(std::span<FileRecord *const> files) : files_(files) { Enter(0); }

void DataPass::Next() {
  if (Ended()) return;
  if (LastOfFile()) {
    Enter(index_ + 1);
  } else {
    ++block_;
  }
}

void DataPass::Enter(size_t index) {
  index_ = index;
  block_ = 0;
  // Past the last file there is no record to read, so fields_ keeps its old values.
  if (Ended()) return;
  const FileRecord &r = Record();
  fields_ = DataFileOf(static_cast<uint32_t>(index + 1), r.Stamp.size, r.RelativeName,
                       static_cast<uint32_t>(r.RelativeNameLength));
}

}  // namespace brelk
