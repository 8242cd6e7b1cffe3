/*
 * Tests the length first, so that name[1] exists, and searches from index 3, so that the drive
 * prefix is not searched.
 */
#include "protocol/name_rules.h"

#include "brelk.h"
#include "protocol/packets.h"

namespace brelk {

int32_t CheckSelectName(std::string_view name) {
  if (name.size() > MAX_PATH) return SELECT_NAME_TOO_LONG;
  if (name.size() < 3) return SELECT_NAME_TOO_SHORT;
  if (name[1] != ':') return SELECT_NO_DRIVE;
  if (name.find_first_of(BRELK_ILLEGAL_NAME_CHARS, 3) != std::string_view::npos) {
    return SELECT_ILLEGAL_CHAR;
  }
  return SELECT_OK;
}

}  // namespace brelk
