// TaskNames: the file names a receiver has been told by PKT_X_NAMES for the
// task in force, as they travelled (text and terminator, before any
// conversion), so that a compact block can be checked and written exactly as
// a classic block that carried the name field itself.
//
// Contract:
// - StartTask(file_count) forgets every name; from then on at most one name
//   is kept per file index 1..file_count, the first one offered (later
//   copies of a name are the same name; a different one is not trusted over
//   the first).
// - Keep refuses an index outside the task, a length outside
//   1..NAME_FIELD_SIZE, and anything past kMaxBytes of names in all.
// - Memory: nothing before the first name; then 8 bytes per file of the task
//   and room for the names' bytes, never more than kMaxBytes of it. Not
//   thread-safe (the receive thread owns it).
#ifndef BRELK_CLIENT_TASK_NAMES_H_
#define BRELK_CLIENT_TASK_NAMES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/task_files.h"
#include "protocol/packets.h"

namespace brelk {

class TaskNames {
 public:
  static constexpr size_t kMaxBytes = TaskFiles::kMaxNameBytes;

  void StartTask(uint32_t file_count);
  // file's name: length bytes, the last of them its terminator. False when
  // refused or already held.
  bool Keep(uint32_t file, const uint8_t *bytes, uint32_t length);
  bool Has(uint32_t file) const;
  // Writes file's name into a NAME_FIELD_SIZE-byte field as the classic
  // wire lays it out (text, terminator, zeros) and returns its length; 0
  // (field untouched) when the name is not held.
  uint32_t Fill(uint32_t file, uint8_t *field) const;
  size_t MemoryBytes() const { return slots_.capacity() * sizeof(Slot) + bytes_.capacity(); }

 private:
  struct Slot {
    uint32_t offset = 0;
    uint32_t length = 0;  // 0: not held
  };
  uint32_t file_count_ = 0;
  std::vector<Slot> slots_;
  std::vector<uint8_t> bytes_;
};

}  // namespace brelk

#endif  // BRELK_CLIENT_TASK_NAMES_H_
