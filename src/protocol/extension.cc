#include "protocol/extension.h"

#include <cstring>

namespace brelk {

size_t EncodeClientCapabilities(uint8_t *out, uint8_t is_nt, uint32_t flags) {
  EncodeClient(out, is_nt);
  uint8_t *record = out + CLIENT_SIZE;
  std::memcpy(record, CAPABILITY_MAGIC, sizeof CAPABILITY_MAGIC);
  record[4] = CAPABILITY_VERSION;
  WriteU32(record + 5, flags);
  return CLIENT_WITH_CAPABILITIES_SIZE;
}

uint32_t DecodeClientCapabilities(Bytes d) {
  uint8_t is_nt;
  if (!DecodeClient(d, &is_nt) || d.size() < CLIENT_WITH_CAPABILITIES_SIZE) return 0;
  const uint8_t *record = d.data() + CLIENT_SIZE;
  if (std::memcmp(record, CAPABILITY_MAGIC, sizeof CAPABILITY_MAGIC) != 0) return 0;
  // A later version keeps the flags' meaning and may append fields.
  if (record[4] == 0) return 0;
  return ReadU32(record + 5) & CAPABILITIES_KNOWN;
}

}  // namespace brelk
