/*
 * Translates between packet structs or plain values and their little-endian bytes. Each decoder
 * first passes the datagram through HasLayout, which makes the fixed offsets behind it readable,
 * and then copies out integers; names and block data stay views, so the datagram's buffer must
 * outlive them. The encoders start with EncodeHeader, except EncodeData, which leaves its header
 * to WriteDataHeader. They do not check the size of out.
 */
#include "protocol/packets.h"

#include "protocol/data_packet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace brelk {
namespace {

// The size is a minimum: a longer datagram passes, which lets a packet carry appended fields.
// HasMagic also proves that d[2] exists, so it must come before the type test.
bool HasLayout(Bytes d, uint8_t type, size_t size) {
  return d.size() >= size && HasMagic(d) && d[2] == type;
}

}  // namespace

bool HasMagic(Bytes d) { return d.size() >= 3 && ReadU16(d.data()) == PACKET_MAGIC; }

std::string NameFieldText(const NameField &name, size_t limit) {
  if (name.bytes == nullptr) return std::string();
  size_t n = std::min(limit, NAME_FIELD_SIZE);
  // The carried length is not consulted. Without a zero byte, end stops at name.bytes + n and all
  // n bytes become the text.
  const uint8_t *end = std::find(name.bytes, name.bytes + n, 0);
  return std::string(reinterpret_cast<const char *>(name.bytes),
                     static_cast<size_t>(end - name.bytes));
}

uint32_t FillNameField(uint8_t *field, const std::string &text) {
  // One byte is held back for the terminator: "abc" returns 4, while a text of 600 characters is
  // cut to 519 and returns 520.
  size_t n = std::min(text.size(), NAME_FIELD_SIZE - 1);
  std::memset(field, 0, NAME_FIELD_SIZE);
  std::memcpy(field, text.data(), n);
  return static_cast<uint32_t>(n + 1);
}

bool IsPacketOf(Bytes d, uint8_t type, size_t layout_size) { return HasLayout(d, type, layout_size); }

bool DecodeClient(Bytes d, uint8_t *is_nt) {
  if (!HasLayout(d, PKT_CLIENT, CLIENT_SIZE)) return false;
  *is_nt = d[3];
  return true;
}

bool DecodeMaster(Bytes d, uint32_t *value) {
  if (!HasLayout(d, PKT_MASTER, MASTER_SIZE)) return false;
  *value = ReadU32(&d[3]);
  return true;
}

bool DecodeNotMaster(Bytes d, NotMasterPacket *out) {
  if (!HasLayout(d, PKT_NOT_MASTER, NOT_MASTER_SIZE)) return false;
  out->complete = d[3];
  out->retry = d[4];
  return true;
}

bool DecodeAck(Bytes d, AckPacket *out) {
  if (!HasLayout(d, PKT_ACK, ACK_SIZE)) return false;
  out->file = ReadU32(&d[3]);
  out->block = ReadU32(&d[7]);
  return true;
}

bool DecodeTask(Bytes d, TaskPacket *out) {
  if (!HasLayout(d, PKT_TASK, TASK_SIZE)) return false;
  out->total_blocks = ReadU32(&d[3]);
  out->file_count = ReadU32(&d[7]);
  out->folder = static_cast<int32_t>(ReadU32(&d[11]));
  // The path fills bytes 15 to 534, which puts its length at 15 + 520 = 535. The length is passed
  // on as received, without a range check.
  out->path.bytes = &d[15];
  out->path.length = ReadU32(&d[535]);
  // Every file takes at least one block. A task announcing more files than
  // blocks cannot come from a sender, and would make the receiver list
  // billions of missing files.
  return out->file_count <= out->total_blocks;
}

bool DecodeData(Bytes d, uint8_t expected_type, DataPacket *out) {
  if (!HasLayout(d, expected_type, DATA_HEADER_SIZE)) return false;
  // HasLayout sets only the lower bound; this upper bound keeps out->data within one block.
  if (d.size() > DATA_PACKET_SIZE) return false;
  out->file = ReadU32(&d[DATA_FILE_OFFSET]);
  out->block = ReadU32(&d[DATA_BLOCK_OFFSET]);
  out->last_block = ReadU32(&d[DATA_LAST_BLOCK_OFFSET]);
  out->data_flag = d[DATA_FLAG_OFFSET];
  out->last_length = ReadU16(&d[DATA_LAST_LENGTH_OFFSET]);
  out->name.bytes = &d[DATA_NAME_OFFSET];
  out->name.length = ReadU32(&d[DATA_NAME_LENGTH_OFFSET]);
  // Its size comes from the datagram, not from last_length, and is 0 when only the header arrived.
  out->data = d.subspan(DATA_HEADER_SIZE);
  return true;
}

bool DecodeFinish(Bytes d, uint8_t *status) {
  if (!HasLayout(d, PKT_FINISH, FINISH_SIZE)) return false;
  *status = d[3];
  return true;
}

bool DecodeAnswer(Bytes d, uint32_t *lost) {
  if (!HasLayout(d, PKT_ANSWER, ANSWER_SIZE)) return false;
  *lost = ReadU32(&d[3]);
  return true;
}

bool DecodeServerOs(Bytes d, uint8_t *is_nt) {
  if (!HasLayout(d, PKT_SERVER_OS, SERVER_OS_SIZE)) return false;
  *is_nt = d[3];
  return true;
}

bool DecodeEmptyDirHeader(Bytes d, uint32_t *announced, uint32_t *present) {
  if (!HasLayout(d, PKT_EMPTY_DIR, EMPTY_DIR_HEADER_SIZE)) return false;
  *announced = ReadU32(&d[3]);
  // The subtraction cannot wrap, because HasLayout guaranteed the header. A datagram of 1100 bytes
  // holds (1100 - 7) / 524 = 2 whole entries, so if it announces 5, present is 2; the leftover
  // bytes are ignored.
  size_t fit = (d.size() - EMPTY_DIR_HEADER_SIZE) / DIR_ENTRY_SIZE;
  *present = static_cast<uint32_t>(
      std::min<size_t>({static_cast<size_t>(*announced), fit, MAX_DIRS_PER_PACKET}));
  return true;
}

NameField EmptyDirEntry(Bytes d, uint32_t i) {
  // Entry 1 starts at 7 + 524 = 531. Nothing is checked here: i must be below the present count
  // from DecodeEmptyDirHeader, not the announced one.
  size_t off = EMPTY_DIR_HEADER_SIZE + DIR_ENTRY_SIZE * i;
  NameField f;
  f.bytes = &d[off];
  f.length = ReadU32(&d[off + NAME_FIELD_SIZE]);
  return f;
}

size_t EncodeHeader(uint8_t *out, uint8_t type) {
  WriteU16(out, PACKET_MAGIC);
  out[2] = type;
  // Offset of the first byte after the type, and the whole length of a packet without fields.
  return 3;
}

size_t EncodeClient(uint8_t *out, uint8_t is_nt) {
  EncodeHeader(out, PKT_CLIENT);
  out[3] = is_nt;
  return CLIENT_SIZE;
}

size_t EncodeMaster(uint8_t *out, uint32_t value) {
  EncodeHeader(out, PKT_MASTER);
  WriteU32(out + 3, value);
  return MASTER_SIZE;
}

size_t EncodeNotMaster(uint8_t *out, uint8_t complete, uint8_t retry) {
  EncodeHeader(out, PKT_NOT_MASTER);
  out[3] = complete;
  out[4] = retry;
  return NOT_MASTER_SIZE;
}

size_t EncodeAck(uint8_t *out, uint32_t file, uint32_t block) {
  EncodeHeader(out, PKT_ACK);
  WriteU32(out + 3, file);
  WriteU32(out + 7, block);
  return ACK_SIZE;
}

size_t EncodeTask(uint8_t *out, uint32_t total_blocks, uint32_t file_count, int32_t folder,
                  const uint8_t *path_field, uint32_t path_length) {
  std::memset(out, 0, TASK_SIZE);
  EncodeHeader(out, PKT_TASK);
  WriteU32(out + 3, total_blocks);
  WriteU32(out + 7, file_count);
  WriteU32(out + 11, static_cast<uint32_t>(folder));
  // Copies the full field whatever path_length says, so path_field must have NAME_FIELD_SIZE
  // readable bytes, as FillNameField prepares them.
  std::memcpy(out + 15, path_field, NAME_FIELD_SIZE);
  WriteU32(out + 535, path_length);
  return TASK_SIZE;
}

size_t EncodeFinish(uint8_t *out, uint8_t status) {
  EncodeHeader(out, PKT_FINISH);
  out[3] = status;
  return FINISH_SIZE;
}

size_t EncodeAnswer(uint8_t *out, uint32_t lost) {
  EncodeHeader(out, PKT_ANSWER);
  WriteU32(out + 3, lost);
  return ANSWER_SIZE;
}

size_t EncodeServerOs(uint8_t *out, uint8_t is_nt) {
  EncodeHeader(out, PKT_SERVER_OS);
  out[3] = is_nt;
  return SERVER_OS_SIZE;
}

size_t EncodeReport(uint8_t *out) {
  EncodeHeader(out, PKT_REPORT);
  // The four bytes after the type are always zero, but they count towards REPORT_SIZE and must be
  // written.
  WriteU32(out + 3, 0);
  return REPORT_SIZE;
}

size_t EncodeData(uint8_t *out, uint8_t type, uint32_t file, uint32_t block, uint32_t last_block,
                  uint8_t data_flag, uint16_t last_length, const uint8_t *name_field,
                  uint32_t name_length, Bytes data) {
  WriteDataHeader(out, type, file, block, last_block, data_flag, last_length, name_field, name_length);
  size_t n = std::min<size_t>(data.size(), BLOCK_SIZE);
  // An empty span may have a null pointer, which memmove must not receive even for zero bytes.
  // Overlap is allowed, so data may already lie inside out.
  if (n > 0) std::memmove(out + DATA_HEADER_SIZE, data.data(), n);
  return DATA_HEADER_SIZE + n;
}

size_t EncodeEmptyDir(uint8_t *out, uint32_t count, const uint8_t *const *names,
                      const uint32_t *lengths) {
  // Clamped before the size is computed: 40 entries make 7 + 40 * 524 = 20967 bytes, which is
  // MAX_PACKET_SIZE. Names beyond the limit are not sent.
  count = std::min(count, MAX_DIRS_PER_PACKET);
  size_t size = EMPTY_DIR_HEADER_SIZE + DIR_ENTRY_SIZE * count;
  std::memset(out, 0, size);
  EncodeHeader(out, PKT_EMPTY_DIR);
  WriteU32(out + 3, count);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t *entry = out + EMPTY_DIR_HEADER_SIZE + DIR_ENTRY_SIZE * i;
    std::memcpy(entry, names[i], NAME_FIELD_SIZE);
    WriteU32(entry + NAME_FIELD_SIZE, lengths[i]);
  }
  return size;
}

uint32_t ParseIpv4(const char *dotted) {
  in_addr a{};
  if (dotted == nullptr || inet_pton(AF_INET, dotted, &a) != 1) return 0xFFFFFFFFu;
  return a.s_addr;
}

std::string FormatIpv4(uint32_t addr) {
  char buf[INET_ADDRSTRLEN] = {0};
  in_addr a{};
  // addr is already in network byte order, as ParseIpv4 returns it, so no swap is needed.
  a.s_addr = addr;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace brelk
