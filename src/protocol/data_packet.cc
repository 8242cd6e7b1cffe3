/*
 * Builds a block packet's header in the caller's buffer. DataFileOf derives what all blocks of a
 * file share; Header adds the block number and the builder's type and flag, and WriteDataHeader
 * puts each field at its fixed offset.
 */
#include "protocol/data_packet.h"

#include <cstring>

namespace brelk {

DataFileFields DataFileOf(uint32_t file, uint64_t size, const uint8_t *name, uint32_t name_length) {
  DataFileFields f;
  f.file = file;
  // A file of exactly 2 * BLOCK_SIZE bytes gives last_block 2 and last_length 0: it ends with an
  // empty block.
  f.last_block = static_cast<uint32_t>(size / BLOCK_SIZE);
  f.last_length = static_cast<uint16_t>(size % BLOCK_SIZE);
  f.name = name;
  f.name_length = name_length;
  return f;
}

uint8_t *DataPacketBuilder::Header(uint8_t *out, const DataFileFields &f, uint32_t block) const {
  WriteDataHeader(out, type_, f.file, block, f.last_block, flag_, f.last_length, f.name, f.name_length);
  return out + DATA_HEADER_SIZE;
}

void WriteDataHeader(uint8_t *out, uint8_t type, uint32_t file, uint32_t block, uint32_t last_block,
                     uint8_t data_flag, uint16_t last_length, const uint8_t *name_field,
                     uint32_t name_length) {
  WriteU16(out, PACKET_MAGIC);
  out[2] = type;
  WriteU32(out + DATA_FILE_OFFSET, file);
  WriteU32(out + DATA_BLOCK_OFFSET, block);
  WriteU32(out + DATA_LAST_BLOCK_OFFSET, last_block);
  out[DATA_FLAG_OFFSET] = data_flag;
  WriteU16(out + DATA_LAST_LENGTH_OFFSET, last_length);
  // The source may overlap its target, hence memmove; the length is written afterwards because its
  // bytes may belong to the source.
  if (out + DATA_NAME_OFFSET != name_field) std::memmove(out + DATA_NAME_OFFSET, name_field, NAME_FIELD_SIZE);
  WriteU32(out + DATA_NAME_LENGTH_OFFSET, name_length);
}

}  // namespace brelk
