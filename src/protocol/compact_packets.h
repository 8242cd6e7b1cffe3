// The compact packets of the extension: data blocks and resends without the
// 520-byte name, the file names of a task packed into a few datagrams, and a
// receiver's request for names it lacks. Every layout fits one 1500-byte
// Ethernet frame (COMPACT_MAX_DATAGRAM bytes of UDP payload), so a block
// never travels as two IP fragments. docs/wire-extension.md has the tables.
//
// Every compact packet carries the task's tag (TaskTag of the PKT_TASK that
// announced the task): a receiver takes a compact packet only for the task
// it accepted, so a late block of an earlier task is never written under a
// name of this one.
//
// Contract: plain functions and small value types, no state. Decoders take
// the datagram as it arrived and never read past its real length; nothing
// they return trusts a length from the wire: a name entry is used only when
// its whole length lies inside the datagram, is 1 to NAME_FIELD_SIZE bytes
// and ends with its terminator.
#ifndef BRELK_PROTOCOL_COMPACT_PACKETS_H_
#define BRELK_PROTOCOL_COMPACT_PACKETS_H_

#include <cstddef>
#include <cstdint>

#include "protocol/extension.h"
#include "protocol/packets.h"

namespace brelk {

// 1500-byte frame - 20 bytes of IPv4 header - 8 bytes of UDP header.
constexpr size_t COMPACT_MAX_DATAGRAM = 1472;

// PKT_X_DATA / PKT_X_RESEND: header, then n <= BLOCK_SIZE data bytes.
constexpr size_t X_DATA_TAG_OFFSET = 3;
constexpr size_t X_DATA_FILE_OFFSET = 7;
constexpr size_t X_DATA_BLOCK_OFFSET = 11;
constexpr size_t X_DATA_LAST_BLOCK_OFFSET = 15;
constexpr size_t X_DATA_LAST_LENGTH_OFFSET = 19;
constexpr size_t X_DATA_HEADER_SIZE = 21;
constexpr size_t X_DATA_PACKET_SIZE = X_DATA_HEADER_SIZE + BLOCK_SIZE;
static_assert(X_DATA_PACKET_SIZE <= COMPACT_MAX_DATAGRAM);

// PKT_X_PARITY: the compact header (its block: the block asked for), the
// parity block's number, then BLOCK_SIZE bytes of parity.
constexpr size_t X_PARITY_NUMBER_OFFSET = X_DATA_HEADER_SIZE;
constexpr size_t X_PARITY_HEADER_SIZE = X_DATA_HEADER_SIZE + 1;
constexpr size_t X_PARITY_PACKET_SIZE = X_PARITY_HEADER_SIZE + BLOCK_SIZE;
static_assert(X_PARITY_PACKET_SIZE <= COMPACT_MAX_DATAGRAM);

// Parity groups: blocks 1.. of a file in groups of PARITY_GROUP_BLOCKS (a
// file's block 0 is never in a group: it is resent as it is).
constexpr uint32_t PARITY_GROUP_BLOCKS = 32;

// PKT_X_NAMES: header, then `count` entries of u32 file, u16 length and
// `length` bytes of name (text and its terminator).
constexpr size_t X_NAMES_TAG_OFFSET = 3;
constexpr size_t X_NAMES_COUNT_OFFSET = 7;
constexpr size_t X_NAMES_HEADER_SIZE = 9;
constexpr size_t X_NAME_ENTRY_HEADER_SIZE = 6;
static_assert(X_NAMES_HEADER_SIZE + X_NAME_ENTRY_HEADER_SIZE + NAME_FIELD_SIZE <= COMPACT_MAX_DATAGRAM);

// PKT_X_NAME_REQUEST: tag, first and last file index (inclusive).
constexpr size_t X_NAME_REQUEST_SIZE = 15;

// PKT_X_TASK_REQUEST: the tag of the task asked for.
constexpr size_t X_TASK_REQUEST_SIZE = 7;

// The tag of the task a PKT_TASK announces: FNV-1a over its bytes.
uint32_t TaskTag(Bytes task_packet);
// The tag a packet of a compact task carries (PKT_X_DATA, PKT_X_RESEND,
// PKT_X_NAMES, PKT_X_PARITY); false for any other datagram or one too short
// to hold its type's header.
bool CompactTagOf(Bytes d, uint32_t *tag);

// ---- PKT_X_DATA, PKT_X_RESEND ----
struct CompactBlock {
  uint32_t tag = 0;
  uint32_t file = 0;
  uint32_t block = 0;
  uint32_t last_block = 0;
  uint16_t last_length = 0;
  Bytes data;  // what the datagram really carries after the header
};
// Writes the header; the block's n data bytes go at out + X_DATA_HEADER_SIZE.
// Returns where they go.
uint8_t *WriteCompactHeader(uint8_t *out, uint8_t type, uint32_t tag, uint32_t file, uint32_t block,
                            uint32_t last_block, uint16_t last_length);
// False for another type, a datagram shorter than the header, or one that
// carries more than BLOCK_SIZE data bytes.
bool DecodeCompactBlock(Bytes d, uint8_t expected_type, CompactBlock *out);

// ---- PKT_X_PARITY ----
struct ParityBlock {
  CompactBlock block;  // block.data: the BLOCK_SIZE parity bytes
  uint8_t number = 0;
};
// The first and last block of the parity group of `block` (1 <= block <=
// last_block) of a file whose last block is last_block.
void ParityGroupOf(uint32_t block, uint32_t last_block, uint32_t *first, uint32_t *last);
// Writes the header; the parity's BLOCK_SIZE bytes go at the pointer
// returned (out + X_PARITY_HEADER_SIZE).
uint8_t *WriteParityHeader(uint8_t *out, uint32_t tag, uint32_t file, uint32_t block,
                           uint32_t last_block, uint16_t last_length, uint8_t number);
// False unless the datagram is exactly X_PARITY_PACKET_SIZE bytes of
// PKT_X_PARITY for a block 1..last_block, with a last length of at most
// BLOCK_SIZE and a number below kMaxParityBlocks.
bool DecodeParityBlock(Bytes d, ParityBlock *out);

// ---- PKT_X_NAMES ----
// Packs names into one datagram of at most `capacity` bytes
// (<= COMPACT_MAX_DATAGRAM), without allocating.
class NamesPacketWriter {
 public:
  NamesPacketWriter(uint8_t *out, size_t capacity, uint32_t tag);
  // Appends file's name; `name` holds at least `length` bytes, `length`
  // counts the terminator. A length of 0 or above NAME_FIELD_SIZE is
  // written as the empty name; the last byte written is always the zero
  // terminator. False (nothing written) when the entry does not fit.
  bool Add(uint32_t file, const uint8_t *name, uint32_t length);
  uint16_t count() const { return count_; }
  size_t size() const { return size_; }

 private:
  uint8_t *out_;
  size_t capacity_;
  size_t size_;
  uint16_t count_ = 0;
};

struct NameEntry {
  uint32_t file = 0;
  uint32_t length = 0;             // counts the terminator, 1..NAME_FIELD_SIZE
  const uint8_t *bytes = nullptr;  // `length` bytes inside the datagram; the last is 0
};
// Reads the entries of a PKT_X_NAMES one by one. Valid() is false for a
// datagram without the magic, of another type, shorter than the header, or
// one whose announced entries do not all lie well-formed inside it: such a
// datagram is refused whole.
class NamesPacketReader {
 public:
  explicit NamesPacketReader(Bytes d);
  bool Valid() const { return valid_; }
  uint32_t tag() const { return tag_; }
  uint16_t count() const { return count_; }
  // The next entry; false after the last. REQUIRES: Valid().
  bool Next(NameEntry *entry);

 private:
  Bytes d_;
  bool valid_ = false;
  uint32_t tag_ = 0;
  uint16_t count_ = 0;
  uint16_t read_ = 0;
  size_t at_ = X_NAMES_HEADER_SIZE;
};

// ---- PKT_X_NAME_REQUEST ----
struct NameRequest {
  uint32_t tag = 0;
  uint32_t first = 0;
  uint32_t last = 0;
};
size_t EncodeNameRequest(uint8_t *out, uint32_t tag, uint32_t first, uint32_t last);
// Also false when first is 0 or above last.
bool DecodeNameRequest(Bytes d, NameRequest *out);

// ---- PKT_X_TASK_REQUEST ----
// A receiver that hears a compact task it never saw announced asks its
// sender for the PKT_TASK of that tag.
size_t EncodeTaskRequest(uint8_t *out, uint32_t tag);
bool DecodeTaskRequest(Bytes d, uint32_t *tag);

}  // namespace brelk

#endif  // BRELK_PROTOCOL_COMPACT_PACKETS_H_
