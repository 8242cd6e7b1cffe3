// The one builder of PKT_DATA and PKT_RESEND: the data pass and the resend
// lay out the 542-byte header here, and nowhere else. A packet is built in
// place in the caller's buffer: the header from the file's fields and the
// block number, then the block's bytes are read straight into the body.
// Nothing is allocated, so the data pass may build one per block.
//
// Contract: out holds DATA_PACKET_SIZE bytes. A file of S bytes has blocks
// 0 to S / BLOCK_SIZE; the last carries S % BLOCK_SIZE bytes (maybe none).
// Fields not named here are written too: a packet never carries bytes of an
// earlier one in its header.
#ifndef BRELK_PROTOCOL_DATA_PACKET_H_
#define BRELK_PROTOCOL_DATA_PACKET_H_

#include <cstddef>
#include <cstdint>

#include "protocol/packets.h"

namespace brelk {

// What every block of one file says about the file.
struct DataFileFields {
  uint32_t file = 0;  // 1-based, in send-list order
  uint32_t last_block = 0;
  uint16_t last_length = 0;
  const uint8_t *name = nullptr;  // NAME_FIELD_SIZE bytes, copied whole
  uint32_t name_length = 0;
};

// The fields of file number `file`, `size` bytes long, stored under the name
// field `name`. REQUIRES: size / BLOCK_SIZE fits 32 bits.
DataFileFields DataFileOf(uint32_t file, uint64_t size, const uint8_t *name, uint32_t name_length);

class DataPacketBuilder {
 public:
  // PKT_DATA carries the data flag 1, PKT_RESEND 0.
  explicit DataPacketBuilder(PacketType type)
      : type_(type), flag_(type == PKT_DATA ? uint8_t{1} : uint8_t{0}) {}
  // Writes the header of block `block` of f and returns where the block's
  // bytes go (out + DATA_HEADER_SIZE).
  uint8_t *Header(uint8_t *out, const DataFileFields &f, uint32_t block) const;
  // The length of a packet that carries n data bytes.
  static size_t Length(size_t n) { return DATA_HEADER_SIZE + n; }

 private:
  uint8_t type_;
  uint8_t flag_;
};

// The header layout itself (EncodeData's too). name_field may lie inside out.
void WriteDataHeader(uint8_t *out, uint8_t type, uint32_t file, uint32_t block, uint32_t last_block,
                     uint8_t data_flag, uint16_t last_length, const uint8_t *name_field,
                     uint32_t name_length);

}  // namespace brelk

#endif  // BRELK_PROTOCOL_DATA_PACKET_H_
