// Packet layouts byte for byte, and the decoders' refusal of short or foreign
// datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/data_packet.h"
#include "protocol/extension.h"
#include "protocol/packets.h"

namespace brelk {
namespace {

// A full-size name field as a file entry holds it: the text, its zero, and zeros up to
// NAME_FIELD_SIZE. FillNameField's return value, the length counting that zero, is dropped here,
// so callers pass the length by hand.
std::vector<uint8_t> Field(const std::string &text) {
  std::vector<uint8_t> f(NAME_FIELD_SIZE, 0);
  FillNameField(f.data(), text);
  return f;
}

// Pins wire bytes as literals, so a change made to an encoder and its decoder together still fails
// here. The buffer is not cleared between packets; comparisons stop at the returned length because
// bytes beyond it may belong to an earlier, longer packet.
TEST(Protocol, FixedPacketsEncodeToTheirLayouts) {
  uint8_t b[32];
  EXPECT_EQ(EncodeHeader(b, PKT_COLLECT), 3u);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 3), (std::vector<uint8_t>{0x91, 0x02, 1}));
  EXPECT_EQ(EncodeClient(b, 1), 4u);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x91, 0x02, 2, 1}));
  EXPECT_EQ(EncodeMaster(b, 1), 7u);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 7), (std::vector<uint8_t>{0x91, 0x02, 3, 1, 0, 0, 0}));
  EXPECT_EQ(EncodeNotMaster(b, 1, 0), 5u);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 5), (std::vector<uint8_t>{0x91, 0x02, 4, 1, 0}));
  // Four different byte values in the file number expose the byte order: 0x01020304 must go out as
  // 4, 3, 2, 1, low byte first.
  EXPECT_EQ(EncodeAck(b, 0x01020304, 5), 11u);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 11),
            (std::vector<uint8_t>{0x91, 0x02, 5, 4, 3, 2, 1, 5, 0, 0, 0}));
  EXPECT_EQ(EncodeFinish(b, 1), 4u);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x91, 0x02, 8, 1}));
  EXPECT_EQ(EncodeHeader(b, PKT_STOP), 3u);
  EXPECT_EQ(b[2], 9);
  // 300 is 0x012C, so the count needs its second byte: 0x2c, 1, 0, 0.
  EXPECT_EQ(EncodeAnswer(b, 300), 7u);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 7), (std::vector<uint8_t>{0x91, 0x02, 12, 0x2c, 1, 0, 0}));
  EXPECT_EQ(EncodeServerOs(b, 1), 4u);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x91, 0x02, 13, 1}));
  EXPECT_EQ(EncodeReport(b), 7u);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 7), (std::vector<uint8_t>{0x91, 0x02, 14, 0, 0, 0, 0}));
}

TEST(Protocol, FixedPacketsDecodeBack) {
  uint8_t b[32];
  uint8_t u8 = 0;
  uint32_t u32 = 0;
  EncodeClient(b, 1);
  ASSERT_TRUE(DecodeClient(Bytes(b, 4), &u8));
  EXPECT_EQ(u8, 1);
  EncodeMaster(b, 7);
  ASSERT_TRUE(DecodeMaster(Bytes(b, 7), &u32));
  EXPECT_EQ(u32, 7u);
  NotMasterPacket nm;
  // The two flags differ, and are the reverse of those in the layout test, so a decoder that
  // swapped them would fail.
  EncodeNotMaster(b, 0, 1);
  ASSERT_TRUE(DecodeNotMaster(Bytes(b, 5), &nm));
  EXPECT_EQ(nm.complete, 0);
  EXPECT_EQ(nm.retry, 1);
  AckPacket ack;
  EncodeAck(b, 4, 0);
  ASSERT_TRUE(DecodeAck(Bytes(b, 11), &ack));
  EXPECT_EQ(ack.file, 4u);
  EXPECT_EQ(ack.block, 0u);
  EncodeFinish(b, 1);
  ASSERT_TRUE(DecodeFinish(Bytes(b, 4), &u8));
  EXPECT_EQ(u8, 1);
  EncodeAnswer(b, 99);
  ASSERT_TRUE(DecodeAnswer(Bytes(b, 7), &u32));
  EXPECT_EQ(u32, 99u);
  // u8 still holds 1 from the finish packet, so reading 0 shows that the decoder really stored a
  // value.
  EncodeServerOs(b, 0);
  ASSERT_TRUE(DecodeServerOs(Bytes(b, 4), &u8));
  EXPECT_EQ(u8, 0);
}

TEST(Protocol, ShortWrongMagicAndWrongTypeAreRefused) {
  uint8_t b[32];
  uint32_t u32 = 0;
  uint8_t u8 = 0;
  AckPacket ack;
  EncodeAck(b, 1, 2);
  EXPECT_FALSE(DecodeAck(Bytes(b, 10), &ack));   // one byte short
  EXPECT_FALSE(DecodeAck(Bytes(b, 2), &ack));    // no type byte
  // The buffer holds a PKT_ACK of 11 bytes, more than the 7 an answer needs, so only the type byte
  // can cause the refusal.
  EXPECT_FALSE(DecodeAnswer(Bytes(b, 11), &u32));  // another type
  // Spoils the low byte of the magic and leaves type and length right, so the next two checks
  // depend on the magic alone. EncodeFinish below writes a whole header again, which restores it.
  b[0] = 0x92;
  EXPECT_FALSE(DecodeAck(Bytes(b, 11), &ack));
  EXPECT_FALSE(HasMagic(Bytes(b, 11)));
  EncodeFinish(b, 0);
  EXPECT_FALSE(DecodeFinish(Bytes(b, 3), &u8));
  EncodeMaster(b, 1);
  EXPECT_FALSE(DecodeMaster(Bytes(b, 6), &u32));
  // Longer datagrams are read by their first bytes.
  EncodeAnswer(b, 5);
  // The four bytes after the 7-byte answer are left over from the earlier PKT_ACK. Decoders must
  // tolerate such a tail, since the extension records are appended to classic packets in the same
  // way.
  EXPECT_TRUE(DecodeAnswer(Bytes(b, 11), &u32));
}

TEST(Protocol, TaskLayout) {
  // The 0xEE fill makes a byte that EncodeTask leaves unwritten show up as non-zero in the padding
  // check below.
  std::vector<uint8_t> pkt(TASK_SIZE, 0xEE);
  auto path = Field("D:\\Incoming");
  // The path has 11 characters and its length counts the closing zero, hence 12. Folder -1 travels
  // as a 32-bit two's complement number, read back below as 0xFFFFFFFF.
  EXPECT_EQ(EncodeTask(pkt.data(), 1000, 3, -1, path.data(), 12), TASK_SIZE);
  EXPECT_EQ(pkt[0], 0x91);
  EXPECT_EQ(pkt[2], 6);
  EXPECT_EQ(ReadU32(&pkt[3]), 1000u);
  EXPECT_EQ(ReadU32(&pkt[7]), 3u);
  EXPECT_EQ(ReadU32(&pkt[11]), 0xFFFFFFFFu);
  EXPECT_EQ(std::memcmp(&pkt[15], "D:\\Incoming", 12), 0);  // text and its zero
  // The path field covers offsets 15 to 534, 520 bytes; what follows the text must be zero up to
  // the length at 535.
  for (size_t i = 15 + 12; i < 535; ++i) ASSERT_EQ(pkt[i], 0) << i;
  EXPECT_EQ(ReadU32(&pkt[535]), 12u);
  TaskPacket t;
  ASSERT_TRUE(DecodeTask(Bytes(pkt), &t));
  EXPECT_EQ(t.total_blocks, 1000u);
  EXPECT_EQ(t.file_count, 3u);
  EXPECT_EQ(t.folder, -1);
  EXPECT_EQ(t.path.length, 12u);
  EXPECT_EQ(NameFieldText(t.path, t.path.length), "D:\\Incoming");
  EXPECT_FALSE(DecodeTask(Bytes(pkt.data(), TASK_SIZE - 1), &t));
}

TEST(Protocol, NameFieldOfTenCharacters) {
  auto f = Field("abcdefghij");
  EXPECT_EQ(FillNameField(f.data(), "abcdefghij"), 11u);
  EXPECT_EQ(f[10], 0);
  for (size_t i = 10; i < NAME_FIELD_SIZE; ++i) ASSERT_EQ(f[i], 0);
  // Text is read up to the first zero, never past the field or the limit.
  std::vector<uint8_t> full(NAME_FIELD_SIZE, 'x');
  // The field contains no zero and claims 5000 bytes, so only the bounds inside NameFieldText can
  // stop the read: first the field size of 520, then the caller's limit of 3, then 0.
  NameField nf{full.data(), 5000};
  EXPECT_EQ(NameFieldText(nf, 5000).size(), NAME_FIELD_SIZE);
  EXPECT_EQ(NameFieldText(nf, 3), "xxx");
  EXPECT_EQ(NameFieldText(nf, 0), "");
}

// One block of a file of the given size, with the datagram length it must produce: the 542-byte
// header plus the bytes of that block.
struct DataCase {
  const char *what;
  uint32_t size;  // file size
  uint32_t block;
  size_t expected_len;
};

class DataPackets : public ::testing::TestWithParam<DataCase> {};

TEST_P(DataPackets, LayoutAndRoundTrip) {
  const DataCase &c = GetParam();
  auto name = Field("\\dir\\f.bin");
  // A file has size / BLOCK_SIZE + 1 blocks, so its last block is always shorter than a full one
  // and may be empty. 1096 bytes give last block 1 with length 0; 1097 give last block 1 with
  // length 1; an empty file gives block 0 with length 0.
  uint32_t last = c.size / BLOCK_SIZE;
  uint16_t last_len = static_cast<uint16_t>(c.size % BLOCK_SIZE);
  // Blocks before the last are full. For 1096 bytes, block 0 carries 1096 bytes and block 1
  // carries none.
  size_t n = c.block < last ? BLOCK_SIZE : last_len;
  std::vector<uint8_t> data(n, 0x5A);
  std::vector<uint8_t> pkt(DATA_PACKET_SIZE, 0xEE);
  size_t len = EncodeData(pkt.data(), PKT_DATA, 2, c.block, last, 1, last_len, name.data(), 11,
                          Bytes(data));
  EXPECT_EQ(len, c.expected_len) << c.what;
  EXPECT_EQ(ReadU32(&pkt[3]), 2u);
  EXPECT_EQ(ReadU32(&pkt[7]), c.block);
  EXPECT_EQ(ReadU32(&pkt[11]), last);
  EXPECT_EQ(pkt[15], 1);
  // The header carries the length of the file's last block whichever block is being sent, so it
  // does not give this datagram's payload size; the decoder takes that from the datagram length.
  EXPECT_EQ(ReadU16(&pkt[16]), last_len);
  EXPECT_EQ(std::memcmp(&pkt[18], name.data(), NAME_FIELD_SIZE), 0);
  EXPECT_EQ(ReadU32(&pkt[538]), 11u);
  DataPacket d;
  ASSERT_TRUE(DecodeData(Bytes(pkt.data(), len), PKT_DATA, &d));
  EXPECT_EQ(d.data.size(), n);
  EXPECT_EQ(d.block, c.block);
  // The caller names the type it expects, and a PKT_DATA is refused as a PKT_RESEND although the
  // two share one layout.
  EXPECT_FALSE(DecodeData(Bytes(pkt.data(), len), PKT_RESEND, &d));
  EXPECT_FALSE(DecodeData(Bytes(pkt.data(), DATA_HEADER_SIZE - 1), PKT_DATA, &d));
}

// Sizes on both sides of the block boundary. A full block gives 542 + 1096 = 1638 bytes, the empty
// block after it 542, and one byte more in the file 543.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DataPackets,
    ::testing::Values(DataCase{"empty file", 0, 0, 542}, DataCase{"1096 bytes, block 0", 1096, 0, 1638},
                      DataCase{"1096 bytes, block 1", 1096, 1, 542},
                      DataCase{"1097 bytes, block 1", 1097, 1, 543}));

// The builder writes every header byte, so a buffer reused for another
// file, type or block carries nothing of the packet before.
TEST(Protocol, BuilderLaysOutDataAndResendOverAnEarlierPacket) {
  // The inputs are type, file, size and block; flag, last and last_len are the expected header
  // values, worked out by hand. The last row has 5 * 1096 + 9 bytes, so last is 5 and last_len 9
  // even though block 2 is sent. The flag is 1 for PKT_DATA and 0 for PKT_RESEND.
  struct Case {
    PacketType type;
    uint32_t file;
    uint64_t size;
    uint32_t block;
    uint8_t flag;
    uint32_t last;
    uint16_t last_len;
  } cases[] = {
      {PKT_DATA, 1, 0, 0, 1, 0, 0},          // an empty file: one block
      {PKT_DATA, 7, 1096, 1, 1, 1, 0},       // the empty block after a full one
      {PKT_RESEND, 3, 1097, 1, 0, 1, 1},
      {PKT_RESEND, 0x01020304, 5u * 1096 + 9, 2, 0, 5, 9},
  };
  const auto name = Field("\\dir\\f.bin");
  const auto other = Field("\\a much longer name of an earlier file");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> pkt(DATA_PACKET_SIZE, 0xEE);
    // What a buffer holds after a packet of another file and type.
    const DataPacketBuilder earlier(c.type == PKT_DATA ? PKT_RESEND : PKT_DATA);
    // The earlier packet differs in type, file, size, name and block, so a header field the second
    // call skipped would keep a wrong value and fail the comparison.
    earlier.Header(pkt.data(), DataFileOf(99, 99'999, other.data(), 40), 77);
    const DataPacketBuilder builder(c.type);
    uint8_t *body = builder.Header(pkt.data(), DataFileOf(c.file, c.size, name.data(), 11), c.block);
    // Header returns the place for the payload, directly behind the 542 header bytes. It is given
    // no data, so the caller has to fill in the block itself.
    EXPECT_EQ(body, pkt.data() + 542);
    std::vector<uint8_t> want(542, 0);
    want[0] = 0x91;
    want[1] = 0x02;
    want[2] = c.type;
    WriteU32(&want[3], c.file);
    WriteU32(&want[7], c.block);
    WriteU32(&want[11], c.last);
    want[15] = c.flag;
    WriteU16(&want[16], c.last_len);
    std::memcpy(&want[18], name.data(), NAME_FIELD_SIZE);
    WriteU32(&want[538], 11);
    EXPECT_EQ(std::vector<uint8_t>(pkt.begin(), pkt.begin() + 542), want);
    // Length takes a payload size and adds the header: 0 gives 542 and 9 gives 551. last_len
    // serves here merely as a sample size; block 2 of the last row would be a full block.
    EXPECT_EQ(DataPacketBuilder::Length(c.last_len), 542u + c.last_len);
  }
}

TEST(Protocol, DataLongerThanOneBlockIsRefused) {
  std::vector<uint8_t> pkt(DATA_PACKET_SIZE + 1, 0);
  EncodeHeader(pkt.data(), PKT_DATA);
  DataPacket d;
  EXPECT_FALSE(DecodeData(Bytes(pkt), PKT_DATA, &d));
  // The zeroed header says last block 0 with length 0, yet 1096 payload bytes are accepted.
  // DecodeData bounds the payload by the block size and does not compare it with the header, so
  // its callers must not assume that the two agree.
  EXPECT_TRUE(DecodeData(Bytes(pkt.data(), DATA_PACKET_SIZE), PKT_DATA, &d));
}

TEST(Protocol, EmptyDirWithFortyEntries) {
  std::vector<std::vector<uint8_t>> names;
  std::vector<const uint8_t *> ptrs;
  std::vector<uint32_t> lens;
  for (int i = 0; i < 45; ++i) {
    names.push_back(Field("\\d" + std::to_string(i)));
    // The length counts the closing zero, so "\\d39" has length 5, as checked below.
    lens.push_back(static_cast<uint32_t>(("\\d" + std::to_string(i)).size() + 1));
  }
  // These pointers lead into the buffers owned by names, which must stay alive and unchanged until
  // EncodeEmptyDir has copied them.
  for (auto &n : names) ptrs.push_back(n.data());
  std::vector<uint8_t> pkt(MAX_PACKET_SIZE, 0xEE);
  size_t len = EncodeEmptyDir(pkt.data(), 45, ptrs.data(), lens.data());
  EXPECT_EQ(len, MAX_PACKET_SIZE);
  // The count field tells how many entries were written, 40, not the 45 passed in. The encoder
  // drops the rest without a sign other than this count, so a caller with more folders has to send
  // further packets.
  EXPECT_EQ(ReadU32(&pkt[3]), 40u);
  uint32_t announced = 0, present = 0;
  ASSERT_TRUE(DecodeEmptyDirHeader(Bytes(pkt.data(), len), &announced, &present));
  EXPECT_EQ(present, 40u);
  NameField e = EmptyDirEntry(Bytes(pkt.data(), len), 39);
  EXPECT_EQ(NameFieldText(e, e.length), "\\d39");
  EXPECT_EQ(e.length, 5u);
  // A datagram cut short holds fewer entries than it announces.
  ASSERT_TRUE(DecodeEmptyDirHeader(Bytes(pkt.data(), 7 + 524 * 3 + 10), &announced, &present));
  // An entry takes 524 bytes, a 520-byte name field and its 4-byte length. After the 7-byte header
  // there is room for three and 10 bytes over, so three are usable; a reader must loop to present,
  // not to announced.
  EXPECT_EQ(announced, 40u);
  EXPECT_EQ(present, 3u);
}

TEST(Protocol, Addresses) {
  // The address is kept in network order: its first byte in memory is the first octet, whatever
  // the host's own order.
  uint32_t a = ParseIpv4("235.9.2.9");
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&a);
  EXPECT_EQ(p[0], 235);
  EXPECT_EQ(p[3], 9);
  EXPECT_EQ(FormatIpv4(a), "235.9.2.9");
  EXPECT_EQ(ParseIpv4("nonsense"), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

TEST(Extension, CapabilityRecordFollowsTheClassicClient) {
  uint8_t out[CLIENT_WITH_CAPABILITIES_SIZE + 4] = {};
  ASSERT_EQ(EncodeClientCapabilities(out, 1, CAP_COMPACT_DATA | CAP_RANGE_REPAIR), 13u);
  // The record adds 9 bytes to the 4-byte client packet: a 4-byte magic, a version byte and the
  // capability bits, low byte first.
  const uint8_t expected[13] = {0x91, 0x02, PKT_CLIENT, 1, 'B', 'R', 'L', 'K', 1, 3, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(out, expected, sizeof expected));
  // A sender that knows only the classic layout still reads it.
  uint8_t is_nt = 0;
  EXPECT_TRUE(DecodeClient(Bytes(out, 13), &is_nt));
  EXPECT_EQ(is_nt, 1);
  EXPECT_EQ(DecodeClientCapabilities(Bytes(out, 13)), CAP_COMPACT_DATA | CAP_RANGE_REPAIR);
}

TEST(Extension, WhatIsNotARecordAdvertisesNothing) {
  uint8_t out[CLIENT_WITH_CAPABILITIES_SIZE + 4] = {};
  EncodeClientCapabilities(out, 0, 0xFFFFFFFFu);
  EXPECT_EQ(DecodeClientCapabilities(Bytes(out, 13)), CAPABILITIES_KNOWN) << "unknown bits dropped";
  EXPECT_EQ(DecodeClientCapabilities(Bytes(out, 17)), CAPABILITIES_KNOWN) << "later fields allowed";
  EXPECT_EQ(DecodeClientCapabilities(Bytes(out, 12)), 0u) << "cut short";
  EXPECT_EQ(DecodeClientCapabilities(Bytes(out, CLIENT_SIZE)), 0u) << "classic PKT_CLIENT";
  uint8_t other[13];
  // Restarts from the valid record before each change, so that a single wrong byte accounts for
  // each refusal.
  std::memcpy(other, out, 13);
  other[8] = 0;
  EXPECT_EQ(DecodeClientCapabilities(Bytes(other, 13)), 0u) << "version 0";
  std::memcpy(other, out, 13);
  other[4] = 'X';
  EXPECT_EQ(DecodeClientCapabilities(Bytes(other, 13)), 0u) << "another magic";
  std::memcpy(other, out, 13);
  other[2] = PKT_ACK;
  EXPECT_EQ(DecodeClientCapabilities(Bytes(other, 13)), 0u) << "another type";
}

TEST(Extension, MasterOfferFollowsTheClassicMaster) {
  uint8_t out[MASTER_WITH_OFFER_SIZE];
  // The offer adds 4 bytes of capability bits to the 7-byte master packet. The top bit is outside
  // the known ones and must be gone after the round trip.
  ASSERT_EQ(EncodeMasterOffer(out, 1, CAP_RANGE_REPAIR | 0x80000000u), 11u);
  uint32_t v = 0;
  ASSERT_TRUE(DecodeMaster(Bytes(out, 11), &v)) << "a classic receiver reads the first 7 bytes";
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(DecodeMasterOffer(Bytes(out, 11)), uint32_t{CAP_RANGE_REPAIR}) << "unknown bits dropped";
  EXPECT_EQ(DecodeMasterOffer(Bytes(out, 10)), 0u) << "cut short";
  EXPECT_EQ(DecodeMasterOffer(Bytes(out, MASTER_SIZE)), 0u) << "classic PKT_MASTER";
}

TEST(Extension, RangesRoundTripAndFillOneFrame) {
  std::vector<BlockSpan> spans;
  // Three different values per span reveal swapped fields or entries out of order. Five spans too
  // many make the encoder cut the list.
  for (uint32_t i = 0; i < RANGES_MAX_ENTRIES + 5; ++i) spans.push_back({i + 1, 7 * i, i + 2});
  uint8_t out[RANGES_MAX_SIZE];
  const size_t n = EncodeRanges(out, RANGES_RESTART, 0xA1B2C3D4u, spans.data(), spans.size());
  EXPECT_EQ(RANGES_MAX_ENTRIES, 121u);
  // The encoder keeps the first 121 spans and reports the cut only through the count in the
  // packet, so a caller has to send the remainder separately.
  EXPECT_EQ(n, RANGES_HEADER_SIZE + RANGES_MAX_ENTRIES * RANGE_ENTRY_SIZE) << "cut to one frame";
  EXPECT_LE(n, RANGES_MAX_SIZE);
  EXPECT_EQ(ReadU16(out), PACKET_MAGIC);
  EXPECT_EQ(out[2], PKT_X_RANGES);
  RangesHeader h;
  ASSERT_TRUE(DecodeRangesHeader(Bytes(out, n), &h));
  EXPECT_EQ(h.flags, RANGES_RESTART);
  EXPECT_EQ(h.sequence, 0xA1B2C3D4u);
  ASSERT_EQ(h.count, RANGES_MAX_ENTRIES);
  for (size_t i = 0; i < h.count; ++i) EXPECT_EQ(RangeEntry(Bytes(out, n), i), spans[i]);
  // Layout of the first entry: file, first block, count.
  EXPECT_EQ(ReadU32(out + 10), 1u);
  EXPECT_EQ(ReadU32(out + 14), 0u);
  EXPECT_EQ(ReadU32(out + 18), 2u);
}

// An appointment that offers the turn token carries it; the master's range
// requests carry it back after their entries, and a request that announces
// it without holding it is refused.
TEST(Extension, TheTurnTokenTravelsWithTheOfferAndTheRequests) {
  uint8_t m[MASTER_WITH_TOKEN_SIZE];
  ASSERT_EQ(EncodeMasterToken(m, 1, CAP_RANGE_REPAIR | CAP_TURN_TOKEN, 0xCAFEF00Du), 15u);
  uint32_t token = 0;
  ASSERT_TRUE(DecodeMasterToken(Bytes(m, sizeof m), &token));
  EXPECT_EQ(token, 0xCAFEF00Du);
  EXPECT_EQ(DecodeMasterOffer(Bytes(m, sizeof m)), uint32_t{CAP_RANGE_REPAIR | CAP_TURN_TOKEN});
  EXPECT_FALSE(DecodeMasterToken(Bytes(m, sizeof m - 1), &token)) << "cut short";
  uint8_t plain[MASTER_WITH_OFFER_SIZE];
  EncodeMasterOffer(plain, 1, CAP_RANGE_REPAIR);
  EXPECT_FALSE(DecodeMasterToken(Bytes(plain, sizeof plain), &token)) << "no token offered";

  const BlockSpan spans[2] = {{1, 0, 3}, {2, 9, 1}};
  uint8_t r[RANGES_MAX_SIZE];
  const uint32_t mine = 0x01020304u;
  // The caller passes only RANGES_RESTART; giving a token pointer makes the encoder set
  // RANGES_TOKEN as well, which tells the decoder to look for the token behind the entries.
  const size_t n = EncodeRanges(r, RANGES_RESTART, 5, spans, 2, &mine);
  EXPECT_EQ(n, RANGES_HEADER_SIZE + 2 * RANGE_ENTRY_SIZE + RANGES_TOKEN_SIZE);
  RangesHeader h;
  ASSERT_TRUE(DecodeRangesHeader(Bytes(r, n), &h));
  EXPECT_EQ(h.flags, RANGES_RESTART | RANGES_TOKEN);
  EXPECT_EQ(h.token, mine);
  // The second entry is still found at its usual place, because the token follows the entries and
  // does not shift them.
  EXPECT_EQ(RangeEntry(Bytes(r, n), 1), spans[1]);
  EXPECT_FALSE(DecodeRangesHeader(Bytes(r, n - 1), &h)) << "token cut short";
  // A full request still fits one frame with its token.
  std::vector<BlockSpan> many(RANGES_MAX_ENTRIES + 3, BlockSpan{1, 0, 1});
  // The cap on entries has to leave room for the token too; raising it without counting those
  // bytes could break this bound.
  EXPECT_LE(EncodeRanges(r, 0, 1, many.data(), many.size(), &mine), RANGES_MAX_SIZE);
}

TEST(Extension, RangesThatDoNotFitTheirDatagramAreRefused) {
  const BlockSpan spans[3] = {{1, 0, 1}, {2, 5, 9}, {3, 1, 4}};
  uint8_t out[RANGES_MAX_SIZE + 64] = {};
  const size_t n = EncodeRanges(out, 0, 1, spans, 3);
  RangesHeader h;
  EXPECT_TRUE(DecodeRangesHeader(Bytes(out, n), &h));
  EXPECT_TRUE(DecodeRangesHeader(Bytes(out, n + 5), &h)) << "trailing bytes are not read";
  EXPECT_FALSE(DecodeRangesHeader(Bytes(out, n - 1), &h)) << "last entry cut short";
  EXPECT_FALSE(DecodeRangesHeader(Bytes(out, RANGES_HEADER_SIZE - 1), &h));
  // The count sits at offset 8. Four entries need 10 + 4 * 12 = 58 bytes, but the datagram has 46.
  WriteU16(out + 8, 4);  // announces an entry the datagram does not hold
  EXPECT_FALSE(DecodeRangesHeader(Bytes(out, n), &h));
  // More entries than one frame holds, even in a longer datagram.
  WriteU16(out + 8, static_cast<uint16_t>(RANGES_MAX_ENTRIES + 1));
  // 122 entries take 10 + 122 * 12 = 1474 bytes, which the enlarged buffer does hold, so the
  // refusal comes from the entry limit and not from the length.
  EXPECT_FALSE(DecodeRangesHeader(Bytes(out, sizeof out), &h));
  // Puts the right count back, leaving the type as the only thing wrong.
  WriteU16(out + 8, 3);
  out[2] = PKT_ACK;
  EXPECT_FALSE(DecodeRangesHeader(Bytes(out, n), &h)) << "another type";
}

}  // namespace
}  // namespace brelk
