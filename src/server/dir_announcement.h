// The announcement of the directories the receivers must create. A receiver
// that misses it still ends its task complete, without the directories, so
// every recorded directory is announced, forty to a packet, and each packet
// goes out three times, the copies 10 ms apart (2 ms when every receiver is a
// Brelk receiver, which takes them at once); the sender announces at the
// start of a task and again after the data pass. Receivers create the
// directories of every copy they get, which is harmless when repeated.
//
// Contract: pure: no clock, no sleep, no socket. The driver sends the packet
// Build gives, not before DueMs on its clock (milliseconds), and reports the
// time it went with Sent. The list outlives the object and does not change
// while it is used.
#ifndef BRELK_SERVER_DIR_ANNOUNCEMENT_H_
#define BRELK_SERVER_DIR_ANNOUNCEMENT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/selection_records.h"

namespace brelk {

class DirAnnouncement {
 public:
  static constexpr int kCopies = 3;
  static constexpr uint64_t kCopyGapMs = 10;
  static constexpr uint64_t kBrelkCopyGapMs = 2;

  explicit DirAnnouncement(const std::vector<NameRecord *> &dirs, uint64_t copy_gap_ms = kCopyGapMs)
      : dirs_(dirs), copy_gap_ms_(copy_gap_ms) {}

  // Every copy of every packet has gone (at once for no directory).
  bool Ended() const { return first_ >= dirs_.size(); }
  // REQUIRES: !Ended() for the rest.
  // Which copy of its packet goes next: 0 for the first.
  int Copy() const { return copy_; }
  // When it may go: a packet's first copy at once (0), a later copy the
  // copy gap after the one before it went.
  uint64_t DueMs() const { return due_ms_; }
  // Writes the packet that goes next into out (MAX_PACKET_SIZE bytes) and
  // returns its length; every copy of a packet is the same.
  size_t Build(uint8_t *out) const;
  // The copy that was due went at now_ms (or failed to): on to the next.
  void Sent(uint64_t now_ms);

 private:
  const std::vector<NameRecord *> &dirs_;
  const uint64_t copy_gap_ms_;
  size_t first_ = 0;  // the packet's first directory
  int copy_ = 0;
  uint64_t due_ms_ = 0;
};

}  // namespace brelk

#endif  // BRELK_SERVER_DIR_ANNOUNCEMENT_H_
