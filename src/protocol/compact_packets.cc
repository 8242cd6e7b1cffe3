/*
 * Turns compact packets into bytes and back: writers fill a caller's buffer at fixed offsets, and
 * decoders check type and size before they read a field. Data, resend and parity packets share one
 * header layout, to which parity adds a number byte. Name packets grow entry by entry in the
 * writer, while the reader walks them twice, first to check and then to hand out. Decoded blocks
 * and names point into the datagram, so its bytes must outlive them.
 */
#include "protocol/compact_packets.h"

#include <cstring>

#include "protocol/parity_code.h"

namespace brelk {

namespace {
// The size test runs first so that d[2] lies inside the datagram. It is a minimum: a caller that
// needs an upper or exact limit adds its own test.
bool HasCompactLayout(Bytes d, uint8_t type, size_t size) {
  return d.size() >= size && HasMagic(d) && d[2] == type;
}
}  // namespace

uint32_t TaskTag(Bytes task_packet) {
  uint32_t h = 2166136261u;
  for (uint8_t b : task_packet) {
    // Sender and receiver must both xor before multiplying, or their tags for the same task
    // differ. The product wraps modulo 2^32 by design.
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

uint8_t *WriteCompactHeader(uint8_t *out, uint8_t type, uint32_t tag, uint32_t file, uint32_t block,
                            uint32_t last_block, uint16_t last_length) {
  WriteU16(out, PACKET_MAGIC);
  out[2] = type;
  WriteU32(out + X_DATA_TAG_OFFSET, tag);
  WriteU32(out + X_DATA_FILE_OFFSET, file);
  WriteU32(out + X_DATA_BLOCK_OFFSET, block);
  WriteU32(out + X_DATA_LAST_BLOCK_OFFSET, last_block);
  WriteU16(out + X_DATA_LAST_LENGTH_OFFSET, last_length);
  return out + X_DATA_HEADER_SIZE;
}

bool DecodeCompactBlock(Bytes d, uint8_t expected_type, CompactBlock *out) {
  if (!HasCompactLayout(d, expected_type, X_DATA_HEADER_SIZE)) return false;
  // The limit is on the whole datagram; one of exactly 21 bytes passes with empty data. Block
  // numbers and last_length are handed out as received, without a range check.
  if (d.size() > X_DATA_PACKET_SIZE) return false;
  out->tag = ReadU32(&d[X_DATA_TAG_OFFSET]);
  out->file = ReadU32(&d[X_DATA_FILE_OFFSET]);
  out->block = ReadU32(&d[X_DATA_BLOCK_OFFSET]);
  out->last_block = ReadU32(&d[X_DATA_LAST_BLOCK_OFFSET]);
  out->last_length = ReadU16(&d[X_DATA_LAST_LENGTH_OFFSET]);
  out->data = d.subspan(X_DATA_HEADER_SIZE);
  return true;
}

// With last_block 70, block 40 gives first 1 + 39 / 32 * 32 = 33 and last 64, while block 70 gives
// 65 to 70, a short final group. Block 0 would wrap in block - 1. Comparing the difference keeps
// first + 31 from overflowing near the top of the range.
void ParityGroupOf(uint32_t block, uint32_t last_block, uint32_t *first, uint32_t *last) {
  *first = 1 + (block - 1) / PARITY_GROUP_BLOCKS * PARITY_GROUP_BLOCKS;
  *last = last_block - *first < PARITY_GROUP_BLOCKS ? last_block : *first + PARITY_GROUP_BLOCKS - 1;
}

uint8_t *WriteParityHeader(uint8_t *out, uint32_t tag, uint32_t file, uint32_t block,
                           uint32_t last_block, uint16_t last_length, uint8_t number) {
  // The returned pointer is ignored because the number byte sits where a data packet's bytes would
  // start; parity follows one byte later.
  WriteCompactHeader(out, PKT_X_PARITY, tag, file, block, last_block, last_length);
  out[X_PARITY_NUMBER_OFFSET] = number;
  return out + X_PARITY_HEADER_SIZE;
}

bool DecodeParityBlock(Bytes d, ParityBlock *out) {
  if (d.size() != X_PARITY_PACKET_SIZE || !HasCompactLayout(d, PKT_X_PARITY, X_PARITY_PACKET_SIZE))
    return false;
  CompactBlock &b = out->block;
  b.tag = ReadU32(&d[X_DATA_TAG_OFFSET]);
  b.file = ReadU32(&d[X_DATA_FILE_OFFSET]);
  b.block = ReadU32(&d[X_DATA_BLOCK_OFFSET]);
  b.last_block = ReadU32(&d[X_DATA_LAST_BLOCK_OFFSET]);
  b.last_length = ReadU16(&d[X_DATA_LAST_LENGTH_OFFSET]);
  b.data = d.subspan(X_PARITY_HEADER_SIZE);
  out->number = d[X_PARITY_NUMBER_OFFSET];
  // These bounds meet what ParityGroupOf requires of its block. The fields are already stored when
  // they fail, so out counts only on true.
  return b.block >= 1 && b.block <= b.last_block && b.last_length <= BLOCK_SIZE &&
         out->number < kMaxParityBlocks;
}

NamesPacketWriter::NamesPacketWriter(uint8_t *out, size_t capacity, uint32_t tag)
    : out_(out), capacity_(capacity < COMPACT_MAX_DATAGRAM ? capacity : COMPACT_MAX_DATAGRAM),
      size_(X_NAMES_HEADER_SIZE) {
  WriteU16(out_, PACKET_MAGIC);
  out_[2] = PKT_X_NAMES;
  WriteU32(out_ + X_NAMES_TAG_OFFSET, tag);
  // Add rewrites this count each time, so the buffer holds a complete packet after every call.
  WriteU16(out_ + X_NAMES_COUNT_OFFSET, 0);
}

bool NamesPacketWriter::Add(uint32_t file, const uint8_t *name, uint32_t length) {
  if (length == 0 || length > NAME_FIELD_SIZE) length = 1;
  // Tested before any write, so a refused entry leaves the packet as it was. A 5-byte name needs 6
  // + 5 bytes: after the 9-byte header the size becomes 20.
  if (count_ == UINT16_MAX || size_ + X_NAME_ENTRY_HEADER_SIZE + length > capacity_) return false;
  uint8_t *e = out_ + size_;
  WriteU32(e, file);
  WriteU16(e + 4, static_cast<uint16_t>(length));
  if (length > 1) std::memcpy(e + X_NAME_ENTRY_HEADER_SIZE, name, length - 1);
  e[X_NAME_ENTRY_HEADER_SIZE + length - 1] = 0;
  size_ += X_NAME_ENTRY_HEADER_SIZE + length;
  WriteU16(out_ + X_NAMES_COUNT_OFFSET, ++count_);
  return true;
}

NamesPacketReader::NamesPacketReader(Bytes d) : d_(d) {
  if (!HasCompactLayout(d, PKT_X_NAMES, X_NAMES_HEADER_SIZE)) return;
  tag_ = ReadU32(&d[X_NAMES_TAG_OFFSET]);
  count_ = ReadU16(&d[X_NAMES_COUNT_OFFSET]);
  // Every entry is checked before any is handed out.
  size_t at = X_NAMES_HEADER_SIZE;
  for (uint32_t i = 0; i < count_; ++i) {
    // at never passes d.size(), because each step below is checked first; the unsigned subtraction
    // therefore cannot wrap.
    if (d.size() - at < X_NAME_ENTRY_HEADER_SIZE) return;
    const uint32_t length = ReadU16(&d[at + 4]);
    if (length == 0 || length > NAME_FIELD_SIZE) return;
    if (d.size() - at - X_NAME_ENTRY_HEADER_SIZE < length) return;
    if (d[at + X_NAME_ENTRY_HEADER_SIZE + length - 1] != 0) return;
    at += X_NAME_ENTRY_HEADER_SIZE + length;
  }
  // Reached only when all entries passed; bytes after the last one are tolerated.
  valid_ = true;
}

bool NamesPacketReader::Next(NameEntry *entry) {
  if (!valid_ || read_ >= count_) return false;
  // No bounds test is needed here: the constructor walked the same entries with the same steps.
  entry->file = ReadU32(&d_[at_]);
  entry->length = ReadU16(&d_[at_ + 4]);
  entry->bytes = &d_[at_ + X_NAME_ENTRY_HEADER_SIZE];
  at_ += X_NAME_ENTRY_HEADER_SIZE + entry->length;
  ++read_;
  return true;
}

size_t EncodeNameRequest(uint8_t *out, uint32_t tag, uint32_t first, uint32_t last) {
  WriteU16(out, PACKET_MAGIC);
  out[2] = PKT_X_NAME_REQUEST;
  WriteU32(out + 3, tag);
  WriteU32(out + 7, first);
  WriteU32(out + 11, last);
  return X_NAME_REQUEST_SIZE;
}

bool DecodeNameRequest(Bytes d, NameRequest *out) {
  if (!HasCompactLayout(d, PKT_X_NAME_REQUEST, X_NAME_REQUEST_SIZE)) return false;
  out->tag = ReadU32(&d[3]);
  out->first = ReadU32(&d[7]);
  out->last = ReadU32(&d[11]);
  // A single file is asked for with first equal to last.
  return out->first != 0 && out->first <= out->last;
}

bool CompactTagOf(Bytes d, uint32_t *tag) {
  static_assert(X_NAMES_TAG_OFFSET == X_DATA_TAG_OFFSET);
  if (!HasMagic(d)) return false;
  size_t header = 0;
  switch (d[2]) {
    case PKT_X_DATA:
    case PKT_X_RESEND:
      header = X_DATA_HEADER_SIZE;
      break;
    case PKT_X_PARITY:
      header = X_PARITY_HEADER_SIZE;
      break;
    case PKT_X_NAMES:
      header = X_NAMES_HEADER_SIZE;
      break;
    // Requests carry a tag too, but they end here and leave *tag untouched.
    default:
      return false;
  }
  // The type's whole header is required, though the tag ends at byte 7.
  if (d.size() < header) return false;
  *tag = ReadU32(&d[X_DATA_TAG_OFFSET]);
  return true;
}

size_t EncodeTaskRequest(uint8_t *out, uint32_t tag) {
  WriteU16(out, PACKET_MAGIC);
  out[2] = PKT_X_TASK_REQUEST;
  WriteU32(out + 3, tag);
  return X_TASK_REQUEST_SIZE;
}

bool DecodeTaskRequest(Bytes d, uint32_t *tag) {
  if (!HasCompactLayout(d, PKT_X_TASK_REQUEST, X_TASK_REQUEST_SIZE)) return false;
  *tag = ReadU32(&d[3]);
  return true;
}

}  // namespace brelk
