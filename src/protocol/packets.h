// The wire protocol: constants, channels and the encoders and decoders of the
// fourteen packet types. Integers are little-endian and packed; every packet
// starts with the 16-bit magic 657 and an 8-bit type.
//
// Decoders take the datagram as it arrived (its real length) and refuse one
// shorter than its type's layout or without the magic. A decoded name field
// is a view of exactly NAME_FIELD_SIZE bytes inside the datagram; it is never
// read beyond them. Encoders write into a caller's buffer and return the
// packet length.
#ifndef BRELK_PROTOCOL_PACKETS_H_
#define BRELK_PROTOCOL_PACKETS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "brelk.h"

namespace brelk {

constexpr uint16_t PACKET_MAGIC = 657;
constexpr uint32_t BLOCK_SIZE = BRELK_BLOCK_SIZE;
constexpr size_t NAME_FIELD_SIZE = BRELK_NAME_FIELD_SIZE;
constexpr size_t DATA_HEADER_SIZE = 542;
constexpr size_t DATA_PACKET_SIZE = 1638;
constexpr uint32_t MAX_DIRS_PER_PACKET = 40;
constexpr size_t DIR_ENTRY_SIZE = 524;
constexpr size_t MAX_PACKET_SIZE = 20967;
constexpr const char *DEFAULT_GROUP = BRELK_DEFAULT_GROUP;
constexpr int DEFAULT_PORT = BRELK_DEFAULT_PORT;
constexpr int REPLY_PORT_OFFSET = BRELK_REPLY_PORT_OFFSET;
constexpr const char *REPORT_GROUP = "234.9.2.10";
constexpr int REPORT_PORT = 28000;
constexpr int MULTICAST_TTL = 50;
constexpr uint32_t REPORT_INTERVAL = 5000;
constexpr size_t MAX_PATH = BRELK_MAX_PATH;

enum PacketType : uint8_t {
  PKT_COLLECT = 1,
  PKT_CLIENT = 2,
  PKT_MASTER = 3,
  PKT_NOT_MASTER = 4,
  PKT_ACK = 5,
  PKT_TASK = 6,
  PKT_RESEND = 7,
  PKT_FINISH = 8,
  PKT_STOP = 9,
  PKT_EMPTY_DIR = 10,
  PKT_DATA = 11,
  PKT_ANSWER = 12,
  PKT_SERVER_OS = 13,
  PKT_REPORT = 14,
};

// Layout lengths (for PKT_DATA/PKT_RESEND the header without data, for
// PKT_EMPTY_DIR the header without entries).
constexpr size_t COLLECT_SIZE = 3;
constexpr size_t CLIENT_SIZE = 4;
constexpr size_t MASTER_SIZE = 7;
constexpr size_t NOT_MASTER_SIZE = 5;
constexpr size_t ACK_SIZE = 11;
constexpr size_t TASK_SIZE = 539;
constexpr size_t FINISH_SIZE = 4;
constexpr size_t STOP_SIZE = 3;
constexpr size_t EMPTY_DIR_HEADER_SIZE = 7;
constexpr size_t ANSWER_SIZE = 7;
constexpr size_t SERVER_OS_SIZE = 4;
constexpr size_t REPORT_SIZE = 7;

using Bytes = std::span<const uint8_t>;

inline uint16_t ReadU16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t ReadU32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void WriteU16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void WriteU32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// True when the datagram is at least 3 bytes long and starts with the magic.
bool HasMagic(Bytes dgram);
// The type byte; REQUIRES: HasMagic(dgram).
inline uint8_t PacketTypeOf(Bytes dgram) { return dgram[2]; }

// A name as it travels: 520 bytes and a length that counts the terminator.
struct NameField {
  const uint8_t *bytes = nullptr;  // exactly NAME_FIELD_SIZE bytes
  uint32_t length = 0;
};
// The text of a name field up to its first zero byte, looking at no more
// than min(limit, 520) bytes.
std::string NameFieldText(const NameField &name, size_t limit);
// Fills a 520-byte field with text and its terminator, the rest zero, and
// returns the length value (characters + 1). REQUIRES: text.size() <= 519.
uint32_t FillNameField(uint8_t *field, const std::string &text);

struct TaskPacket {
  uint32_t total_blocks = 0;
  uint32_t file_count = 0;
  int32_t folder = 0;
  NameField path;
};

struct DataPacket {  // PKT_DATA and PKT_RESEND
  uint32_t file = 0;
  uint32_t block = 0;
  uint32_t last_block = 0;
  uint8_t data_flag = 0;
  uint16_t last_length = 0;
  NameField name;
  Bytes data;  // what the datagram really carries after the header
};

struct AckPacket {
  uint32_t file = 0;
  uint32_t block = 0;
};

struct NotMasterPacket {
  uint8_t complete = 0;
  uint8_t retry = 0;
};

// ---- decoders: false for a datagram too short for the layout or without
// the magic or of another type ----
bool DecodeClient(Bytes d, uint8_t *is_nt);
bool DecodeMaster(Bytes d, uint32_t *value);
bool DecodeNotMaster(Bytes d, NotMasterPacket *out);
bool DecodeAck(Bytes d, AckPacket *out);
// Also false when the task announces more files than blocks.
bool DecodeTask(Bytes d, TaskPacket *out);
// PKT_DATA or PKT_RESEND (type given by expected_type). Also false when the
// datagram carries more than BLOCK_SIZE data bytes.
bool DecodeData(Bytes d, uint8_t expected_type, DataPacket *out);
bool DecodeFinish(Bytes d, uint8_t *status);
bool DecodeAnswer(Bytes d, uint32_t *lost);
bool DecodeServerOs(Bytes d, uint8_t *is_nt);
// The entry count as carried and the number of entries the datagram really
// holds, at most MAX_DIRS_PER_PACKET.
bool DecodeEmptyDirHeader(Bytes d, uint32_t *announced, uint32_t *present);
// Entry i; REQUIRES: i < present.
NameField EmptyDirEntry(Bytes d, uint32_t i);
// Header-only packets (collect, stop, report): magic, type and length.
bool IsPacketOf(Bytes d, uint8_t type, size_t layout_size);

// ---- encoders: write into out (which must be large enough) and return the
// number of bytes of the packet ----
size_t EncodeHeader(uint8_t *out, uint8_t type);  // collect, stop: 3 bytes
size_t EncodeClient(uint8_t *out, uint8_t is_nt);
size_t EncodeMaster(uint8_t *out, uint32_t value);
size_t EncodeNotMaster(uint8_t *out, uint8_t complete, uint8_t retry);
size_t EncodeAck(uint8_t *out, uint32_t file, uint32_t block);
// Zero-fills 539 bytes first. path_length is written as given.
size_t EncodeTask(uint8_t *out, uint32_t total_blocks, uint32_t file_count, int32_t folder,
                  const uint8_t *path_field, uint32_t path_length);
size_t EncodeFinish(uint8_t *out, uint8_t status);
size_t EncodeAnswer(uint8_t *out, uint32_t lost);
size_t EncodeServerOs(uint8_t *out, uint8_t is_nt);
size_t EncodeReport(uint8_t *out);
// Writes the 542-byte header of a PKT_DATA/PKT_RESEND (name field copied
// whole, by the builder of data_packet.h) followed by data; returns 542 +
// data.size().
size_t EncodeData(uint8_t *out, uint8_t type, uint32_t file, uint32_t block, uint32_t last_block,
                  uint8_t data_flag, uint16_t last_length, const uint8_t *name_field,
                  uint32_t name_length, Bytes data);
// Zero-fills and writes a PKT_EMPTY_DIR with count entries (count <= 40);
// entry i is names[i] (520 bytes) and lengths[i].
size_t EncodeEmptyDir(uint8_t *out, uint32_t count, const uint8_t *const *names,
                      const uint32_t *lengths);

// Offsets inside PKT_DATA/PKT_RESEND, for readers; only the builder of
// data_packet.h writes them.
constexpr size_t DATA_FILE_OFFSET = 3;
constexpr size_t DATA_BLOCK_OFFSET = 7;
constexpr size_t DATA_LAST_BLOCK_OFFSET = 11;
constexpr size_t DATA_FLAG_OFFSET = 15;
constexpr size_t DATA_LAST_LENGTH_OFFSET = 16;
constexpr size_t DATA_NAME_OFFSET = 18;
constexpr size_t DATA_NAME_LENGTH_OFFSET = 538;

// Parses a dotted IPv4 address into network byte order; 0xFFFFFFFF (the
// broadcast address, as the classic parser returns) on failure.
uint32_t ParseIpv4(const char *dotted);
std::string FormatIpv4(uint32_t addr);

}  // namespace brelk

#endif  // BRELK_PROTOCOL_PACKETS_H_
