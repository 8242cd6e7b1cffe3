/*
 * Encodes and decodes the fields appended to the classic client and master packets, and the range
 * request. Each longer form is written by the encoder of the shorter one and then extended, so the
 * classic layout stays unchanged at its front. Decoders check the shorter form first, then the
 * length of the addition. A range request must pass DecodeRangesHeader before RangeEntry reads
 * from it.
 */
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
  // DecodeClient is content with 4 bytes, so the appended record needs its own length test before
  // it is read.
  if (!DecodeClient(d, &is_nt) || d.size() < CLIENT_WITH_CAPABILITIES_SIZE) return 0;
  const uint8_t *record = d.data() + CLIENT_SIZE;
  if (std::memcmp(record, CAPABILITY_MAGIC, sizeof CAPABILITY_MAGIC) != 0) return 0;
  // A later version keeps the flags' meaning and may append fields.
  if (record[4] == 0) return 0;
  return ReadU32(record + 5) & CAPABILITIES_KNOWN;
}

size_t EncodeMasterOffer(uint8_t *out, uint32_t is_master, uint32_t offer) {
  EncodeMaster(out, is_master);
  WriteU32(out + MASTER_SIZE, offer);
  return MASTER_WITH_OFFER_SIZE;
}

uint32_t DecodeMasterOffer(Bytes d) {
  uint32_t is_master;
  if (!DecodeMaster(d, &is_master) || d.size() < MASTER_WITH_OFFER_SIZE) return 0;
  return ReadU32(d.data() + MASTER_SIZE) & CAPABILITIES_KNOWN;
}

size_t EncodeMasterToken(uint8_t *out, uint32_t is_master, uint32_t offer, uint32_t token) {
  EncodeMasterOffer(out, is_master, offer);
  WriteU32(out + MASTER_WITH_OFFER_SIZE, token);
  return MASTER_WITH_TOKEN_SIZE;
}

bool DecodeMasterToken(Bytes d, uint32_t *token) {
  // DecodeMasterOffer returns 0 for a classic or malformed packet, so this flag test also covers
  // magic, type and the first 11 bytes.
  if ((DecodeMasterOffer(d) & CAP_TURN_TOKEN) == 0 || d.size() < MASTER_WITH_TOKEN_SIZE) return false;
  *token = ReadU32(d.data() + MASTER_WITH_OFFER_SIZE);
  return true;
}

size_t EncodeRanges(uint8_t *out, uint8_t flags, uint32_t sequence, const BlockSpan *spans,
                    size_t n, const uint32_t *token) {
  // The limit is (1472 - 10 - 4) / 12 = 121 entries, with room for the token kept even when none
  // is sent; spans beyond it are dropped.
  const size_t count = n < RANGES_MAX_ENTRIES ? n : RANGES_MAX_ENTRIES;
  EncodeHeader(out, PKT_X_RANGES);
  if (token != nullptr) flags |= RANGES_TOKEN;
  out[3] = flags;
  WriteU32(out + 4, sequence);
  WriteU16(out + 8, static_cast<uint16_t>(count));
  uint8_t *e = out + RANGES_HEADER_SIZE;
  for (size_t i = 0; i < count; ++i, e += RANGE_ENTRY_SIZE) {
    WriteU32(e, spans[i].file);
    WriteU32(e + 4, spans[i].first_block);
    WriteU32(e + 8, spans[i].count);
  }
  if (token == nullptr) return RANGES_HEADER_SIZE + count * RANGE_ENTRY_SIZE;
  // The loop left e just past the last entry, where DecodeRangesHeader looks for the token.
  WriteU32(e, *token);
  return RANGES_HEADER_SIZE + count * RANGE_ENTRY_SIZE + RANGES_TOKEN_SIZE;
}

bool DecodeRangesHeader(Bytes d, RangesHeader *out) {
  if (!IsPacketOf(d, PKT_X_RANGES, RANGES_HEADER_SIZE)) return false;
  const uint16_t count = ReadU16(d.data() + 8);
  // Two entries end at 10 + 2 * 12 = 34, so with a token the datagram needs at least 38 bytes.
  const size_t entries_end = RANGES_HEADER_SIZE + size_t{count} * RANGE_ENTRY_SIZE;
  const bool with_token = (d[3] & RANGES_TOKEN) != 0;
  if (count > RANGES_MAX_ENTRIES || d.size() < entries_end + (with_token ? RANGES_TOKEN_SIZE : 0))
    return false;
  // Filled only after every check, so a refused datagram leaves out untouched.
  out->flags = d[3];
  out->sequence = ReadU32(d.data() + 4);
  out->count = count;
  out->token = with_token ? ReadU32(d.data() + entries_end) : 0;
  return true;
}

BlockSpan RangeEntry(Bytes d, size_t i) {
  const uint8_t *e = d.data() + RANGES_HEADER_SIZE + i * RANGE_ENTRY_SIZE;
  return BlockSpan{ReadU32(e), ReadU32(e + 4), ReadU32(e + 8)};
}

}  // namespace brelk
