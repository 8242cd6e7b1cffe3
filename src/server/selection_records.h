// The records of the sender's selection lists. A name field holds 8-bit text,
// its terminating zero and zeros up to 520 bytes; a length counts the
// characters plus the terminator. Fields go into packets as they stand.
#ifndef BRELK_SERVER_SELECTION_RECORDS_H_
#define BRELK_SERVER_SELECTION_RECORDS_H_

#include <cstdint>

#include "platform/platform.h"
#include "protocol/packets.h"

// An accepted selection name, or a directory the receivers must create.
struct NameRecord {
  uint8_t Name[brelk::NAME_FIELD_SIZE];
  int32_t Length;
};

// A file to send: where it is on the sender and the name the receivers store
// it under (relative, beginning with a backslash).
struct FileRecord {
  uint8_t FullPath[brelk::NAME_FIELD_SIZE];
  int32_t FullPathLength;
  uint8_t RelativeName[brelk::NAME_FIELD_SIZE];
  int32_t RelativeNameLength;
  // Blocks the file took when it was selected; keeps the task total within
  // the wire's 32 bits.
  uint64_t Blocks;
  // The file as it was selected (Stamped 0: it could not be opened then).
  // The task announces the blocks of that version, so a file that differs
  // when it is sent or resent cannot be delivered without mixing two.
  brelk::FileStamp Stamp;
  int32_t Stamped;
  // The relative name as posted to the host with WM_TRANS_FILE: kept by the
  // server for its whole life, so a message handled late never points at a
  // freed record.
  const char *PostedName;
};

// True when the open file f is still the version r recorded at selection.
inline bool SameAsSelected(const FileRecord &r, brelk::File &f) {
  brelk::FileStamp now;
  return r.Stamped == 1 && f.Stamp(&now) && now == r.Stamp;
}

#endif  // BRELK_SERVER_SELECTION_RECORDS_H_
