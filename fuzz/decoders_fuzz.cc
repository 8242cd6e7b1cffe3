// Every packet decoder on one arbitrary datagram. The input is copied into a
// buffer of exactly its length, so ASan sees any read past the datagram; a
// decoded name view must lie inside the datagram and its text stays within
// the 520-byte field.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/compact_packets.h"
#include "protocol/parity_code.h"
#include "protocol/extension.h"
#include "protocol/packets.h"

namespace {

using namespace brelk;

// Aborts unless the whole fixed-size name field lies in the datagram. The text is taken with the
// decoded length and again with SIZE_MAX, so that no length, however large, stretches it past the
// field.
void NameInside(const NameField &name, Bytes d) {
  const uint8_t *begin = d.data();
  const uint8_t *end = d.data() + d.size();
  if (name.bytes < begin || name.bytes + NAME_FIELD_SIZE > end) abort();
  if (NameFieldText(name, name.length).size() > NAME_FIELD_SIZE) abort();
  if (NameFieldText(name, SIZE_MAX).size() > NAME_FIELD_SIZE) abort();
}

}  // namespace

// Fixed-size decoders run only for the reads they make; decoders that return views, counts or
// ranges have those checked as well. The checks apply only when decoding succeeds, since a refused
// datagram promises nothing about its output.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  Bytes d(copy.data(), copy.size());
  // The size test comes first because ReadU16 needs two bytes; two matching bytes alone must still
  // not count as magic.
  if (HasMagic(d) != (size >= 3 && ReadU16(data) == PACKET_MAGIC)) abort();
  uint8_t byte;
  uint32_t u32;
  NotMasterPacket nm;
  AckPacket ack;
  DecodeClient(d, &byte);
  DecodeMaster(d, &u32);
  DecodeNotMaster(d, &nm);
  DecodeAck(d, &ack);
  DecodeFinish(d, &byte);
  DecodeAnswer(d, &u32);
  DecodeServerOs(d, &byte);
  for (uint8_t type = 0; type < 16; ++type) IsPacketOf(d, type, 3);

  TaskPacket task;
  if (DecodeTask(d, &task)) NameInside(task.path, d);

  for (uint8_t type : {uint8_t{PKT_DATA}, uint8_t{PKT_RESEND}}) {
    DataPacket pkt;
    if (!DecodeData(d, type, &pkt)) continue;
    NameInside(pkt.name, d);
    // The size is bounded before the view's end is compared with the end of the datagram.
    if (pkt.data.size() > BLOCK_SIZE) abort();
    if (pkt.data.data() < d.data() || pkt.data.data() + pkt.data.size() > d.data() + d.size())
      abort();
  }

  auto inside = [&d](const uint8_t *p, size_t n) {
    return p >= d.data() && p + n <= d.data() + d.size();
  };
  for (uint8_t type : {uint8_t{PKT_X_DATA}, uint8_t{PKT_X_RESEND}}) {
    CompactBlock b;
    if (!DecodeCompactBlock(d, type, &b)) continue;
    if (b.data.size() > BLOCK_SIZE || !inside(b.data.data(), b.data.size())) abort();
  }
  ParityBlock parity;
  if (DecodeParityBlock(d, &parity)) {
    const CompactBlock &b = parity.block;
    if (b.data.size() != BLOCK_SIZE || !inside(b.data.data(), b.data.size())) abort();
    // Blocks count from 1, so 0 must never decode.
    if (b.block == 0 || b.block > b.last_block || parity.number >= kMaxParityBlocks) abort();
    uint32_t first, last;
    ParityGroupOf(b.block, b.last_block, &first, &last);
    // The group must contain the block and stop at the last one. The earlier comparisons put first
    // at or below last, so the unsigned subtraction cannot wrap.
    if (first > b.block || b.block > last || last > b.last_block || last - first >= PARITY_GROUP_BLOCKS)
      abort();
  }
  NamesPacketReader names(d);
  NameEntry e;
  uint32_t entries = 0;
  while (names.Next(&e)) {
    ++entries;
    if (e.length == 0 || e.length > NAME_FIELD_SIZE || !inside(e.bytes, e.length)) abort();
    // The length includes the closing zero byte: "abc" has length 4.
    if (e.bytes[e.length - 1] != 0) abort();
  }
  // A valid packet yields exactly as many entries as it counts, and an invalid one must yield none
  // at all, not a few good ones before the bad one.
  if (entries != (names.Valid() ? names.count() : 0u)) abort();
  NameRequest request;
  if (DecodeNameRequest(d, &request) && (request.first == 0 || request.first > request.last)) abort();

  uint32_t announced, present;
  if (DecodeEmptyDirHeader(d, &announced, &present)) {
    // The sender may announce more directories than this packet carries, but not fewer.
    if (present > MAX_DIRS_PER_PACKET || present > announced) abort();
    for (uint32_t i = 0; i < present; ++i) NameInside(EmptyDirEntry(d, i), d);
  }

  DecodeClientCapabilities(d);
  DecodeMasterOffer(d);
  RangesHeader ranges;
  if (DecodeRangesHeader(d, &ranges)) {
    if (ranges.count > RANGES_MAX_ENTRIES) abort();
    // The count has to be backed by bytes in the datagram, as the loop below reads that many
    // entries.
    if (RANGES_HEADER_SIZE + size_t{ranges.count} * RANGE_ENTRY_SIZE > d.size()) abort();
    // Each entry is read from the copy, which ASan bounds.
    for (size_t i = 0; i < ranges.count; ++i) RangeEntry(d, i);
  }
  return 0;
}
