// The data pass's position: which block of which file goes next. Files go in
// send-list order, numbered from 1; each file's blocks from 0 to its last,
// counted from the size of the version selected (the task announced those
// blocks; a file that differs when it is read cannot be delivered, and the
// send thread ends the task). The pacing between the packets is PassPacing's
// (send_pacing.h); the directory announcement around the pass is
// DirAnnouncement's.
//
// Contract: pure: no clock, no file, no socket. The send thread drives it:
// it opens the file at a file's first block, reads the block, builds the
// packet with the fields given here, sends it and calls Next. The list it is
// given outlives it and does not change while it runs.
#ifndef BRELK_SERVER_DATA_PASS_H_
#define BRELK_SERVER_DATA_PASS_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/data_packet.h"
#include "server/selection_records.h"

namespace brelk {

class DataPass {
 public:
  explicit DataPass(std::span<FileRecord *const> files);

  // Every block of every file has been passed over.
  bool Ended() const { return index_ >= files_.size(); }
  // REQUIRES: !Ended() for the rest.
  const FileRecord &Record() const { return *files_[index_]; }
  // What every block of the current file carries (number, last block, last
  // length, name).
  const DataFileFields &Fields() const { return fields_; }
  uint32_t Block() const { return block_; }
  bool FirstOfFile() const { return block_ == 0; }
  bool LastOfFile() const { return block_ == fields_.last_block; }
  // The current block is done with: on to the next one.
  void Next();

 private:
  void Enter(size_t index);

  std::span<FileRecord *const> files_;
  size_t index_ = 0;
  uint32_t block_ = 0;
  DataFileFields fields_;
};

}  // namespace brelk

#endif  // BRELK_SERVER_DATA_PASS_H_
