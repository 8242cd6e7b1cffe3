// The rules a selected name must meet before the sender takes it (the length,
// the drive, the characters a receiver cannot store), as one pure function
// that SetSelectFiles and hosts (BrelkCheckSelectName) share. Bytes only: no
// file system, no platform.
#ifndef BRELK_PROTOCOL_NAME_RULES_H_
#define BRELK_PROTOCOL_NAME_RULES_H_

#include <cstdint>
#include <string_view>

namespace brelk {

// SELECT_OK, or the first rule name breaks, checked in this order:
// SELECT_NAME_TOO_LONG (more than MAX_PATH characters), SELECT_NAME_TOO_SHORT
// (fewer than 3), SELECT_NO_DRIVE (the second is not ':'), SELECT_ILLEGAL_CHAR
// (one of BRELK_ILLEGAL_NAME_CHARS after the first three).
int32_t CheckSelectName(std::string_view name);

}  // namespace brelk

#endif  // BRELK_PROTOCOL_NAME_RULES_H_
