// The compact packets: their layouts, that each fits one frame, and that
// every malformed datagram is refused without reading past its end.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/compact_packets.h"

namespace brelk {
namespace {

// The parameter is the number of data bytes behind the header, so each size runs as a test of its
// own.
class CompactBlocks : public ::testing::TestWithParam<size_t> {};

TEST_P(CompactBlocks, LayoutFitsOneFrameAndDecodesBack) {
  const size_t n = GetParam();
  std::vector<uint8_t> p(X_DATA_HEADER_SIZE + n);
  // The header takes 21 bytes: two of magic, one of type, four each for tag, file, block and last
  // block, and two for the last length. Numbers are stored low byte first, so 300, which is
  // 0x012C, appears as 0x2C, 1, 0, 0. The returned pointer is where the caller puts the data.
  uint8_t *body = WriteCompactHeader(p.data(), PKT_X_DATA, 0xA1B2C3D4u, 7, 300, 301, 5);
  ASSERT_EQ(body, p.data() + 21);
  for (size_t i = 0; i < n; ++i) body[i] = static_cast<uint8_t>(i * 7);
  EXPECT_LE(p.size(), COMPACT_MAX_DATAGRAM);
  EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 21),
            (std::vector<uint8_t>{0x91, 0x02, 64, 0xD4, 0xC3, 0xB2, 0xA1, 7, 0, 0, 0, 0x2C, 1, 0, 0,
                                  0x2D, 1, 0, 0, 5, 0}));
  CompactBlock b;
  ASSERT_TRUE(DecodeCompactBlock(Bytes(p), PKT_X_DATA, &b));
  EXPECT_EQ(b.tag, 0xA1B2C3D4u);
  EXPECT_EQ(b.file, 7u);
  EXPECT_EQ(b.block, 300u);
  EXPECT_EQ(b.last_block, 301u);
  // The last length describes the file's last block, not this one. Block 300 of 301 therefore
  // decodes with any of the tested data sizes, although the field says 5.
  EXPECT_EQ(b.last_length, 5);
  ASSERT_EQ(b.data.size(), n);
  // The decoded data points into the datagram and is not a copy, so the packet buffer must outlive
  // the block. Equal pointer and size also make comparing the contents unnecessary.
  EXPECT_EQ(b.data.data(), p.data() + 21);
  // The caller names the type it expects, and an otherwise valid packet of the other block type is
  // refused.
  EXPECT_FALSE(DecodeCompactBlock(Bytes(p), PKT_X_RESEND, &b));
}
INSTANTIATE_TEST_SUITE_P(Sizes, CompactBlocks, ::testing::Values(0, 1, 1095, 1096));

TEST(CompactPackets, MalformedBlocksAreRefused) {
  std::vector<uint8_t> good(X_DATA_PACKET_SIZE);
  // Block 0 with last block 0 and last length 0 is valid here, unlike in a parity packet, where
  // block 0 is refused.
  WriteCompactHeader(good.data(), PKT_X_RESEND, 1, 1, 0, 0, 0);
  CompactBlock b;
  ASSERT_TRUE(DecodeCompactBlock(Bytes(good), PKT_X_RESEND, &b));
  std::vector<uint8_t> longer = good;
  longer.push_back(0);  // one byte more than a block
  EXPECT_FALSE(DecodeCompactBlock(Bytes(longer), PKT_X_RESEND, &b));
  // At 20 bytes the last length field is cut in half, so the header can't be read whole.
  EXPECT_FALSE(DecodeCompactBlock(Bytes(good.data(), X_DATA_HEADER_SIZE - 1), PKT_X_RESEND, &b));
  std::vector<uint8_t> magic = good;
  magic[0] = 0x92;
  EXPECT_FALSE(DecodeCompactBlock(Bytes(magic), PKT_X_RESEND, &b));
  // A classic PKT_DATA of the same length is not a compact block.
  std::vector<uint8_t> classic = good;
  classic[2] = PKT_DATA;
  EXPECT_FALSE(DecodeCompactBlock(Bytes(classic), PKT_X_RESEND, &b));
}

TEST(CompactPackets, ParityBlockLayoutDecodesBackAndMalformedOnesAreRefused) {
  std::vector<uint8_t> good(X_PARITY_PACKET_SIZE);
  // The parity header is the 21-byte block header plus one byte for the number, at offset 21. No
  // type is passed because the writer sets it itself. Block 40 lies inside the group 33 to 64, and
  // the decoder returns it as sent, without moving it to the group's start.
  uint8_t *body = WriteParityHeader(good.data(), 0xA1B2C3D4u, 7, 40, 70, 0, 127);
  ASSERT_EQ(body, good.data() + 22);
  EXPECT_LE(good.size(), COMPACT_MAX_DATAGRAM);
  EXPECT_EQ(good[2], PKT_X_PARITY);
  EXPECT_EQ(good[21], 127);
  ParityBlock p;
  ASSERT_TRUE(DecodeParityBlock(Bytes(good), &p));
  EXPECT_EQ(p.block.tag, 0xA1B2C3D4u);
  EXPECT_EQ(p.block.file, 7u);
  EXPECT_EQ(p.block.block, 40u);
  EXPECT_EQ(p.block.last_block, 70u);
  EXPECT_EQ(p.block.last_length, 0);  // an empty last block has a group too
  // 127 is the highest number accepted; the case with 128 below is refused.
  EXPECT_EQ(p.number, 127);
  EXPECT_EQ(p.block.data.data(), body);
  EXPECT_EQ(p.block.data.size(), size_t{BLOCK_SIZE});

  // Each case breaks one rule of a packet that has just decoded, so a refusal can be put down to
  // that rule alone.
  struct Bad {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> spoil;
  } bad[] = {
      {"a byte short", [](std::vector<uint8_t> &d) { d.pop_back(); }},
      {"a byte more", [](std::vector<uint8_t> &d) { d.push_back(0); }},
      {"another type", [](std::vector<uint8_t> &d) { d[2] = PKT_X_RESEND; }},
      {"block 0", [](std::vector<uint8_t> &d) { WriteU32(&d[X_DATA_BLOCK_OFFSET], 0); }},
      {"past the file", [](std::vector<uint8_t> &d) { WriteU32(&d[X_DATA_BLOCK_OFFSET], 71); }},
      {"last length", [](std::vector<uint8_t> &d) { WriteU16(&d[X_DATA_LAST_LENGTH_OFFSET], BLOCK_SIZE + 1); }},
      {"number", [](std::vector<uint8_t> &d) { d[X_PARITY_NUMBER_OFFSET] = 128; }},
  };
  for (const Bad &b : bad) {
    std::vector<uint8_t> d = good;
    b.spoil(d);
    EXPECT_FALSE(DecodeParityBlock(Bytes(d), &p)) << b.what;
  }
}

// A group starts at (block - 1) / 32 * 32 + 1 and ends 31 blocks later or at the last block,
// whichever comes first. For block 100 of 100 that gives 97, and the end is cut from 128 to 100.
// In the highest group, 4294967265 + 31 would wrap to 0 in 32 bits, so the end has to be limited
// without relying on that sum.
TEST(CompactPackets, ParityGroupsAreBlocksFromOneInThirtyTwos) {
  struct Case {
    uint32_t block, last_block, first, last;
  } cases[] = {{1, 1, 1, 1},     {1, 100, 1, 32},  {32, 100, 1, 32},
               {33, 100, 33, 64}, {97, 100, 97, 100}, {100, 100, 97, 100},
               {4294967295u, 4294967295u, 4294967265u, 4294967295u}};
  for (const Case &c : cases) {
    uint32_t first, last;
    ParityGroupOf(c.block, c.last_block, &first, &last);
    EXPECT_EQ(first, c.first) << c.block;
    EXPECT_EQ(last, c.last) << c.block;
  }
}

// Reads up to the first zero byte, so it may only be given an entry whose terminator the reader
// has already checked.
std::string Text(const NameEntry &e) { return std::string(reinterpret_cast<const char *>(e.bytes)); }

TEST(CompactPackets, NamesPackUntilTheFrameIsFullAndReadBack) {
  // Names of every length up to the longest; each datagram is filled as far
  // as an entry fits, and the entries come back in order, whole.
  std::vector<std::string> names;
  for (size_t len = 0; len <= NAME_FIELD_SIZE - 1; len += 37) names.push_back(std::string(len, 'a' + len % 26));
  // Steps of 37 need not land on the longest length, so it is added explicitly.
  names.push_back(std::string(NAME_FIELD_SIZE - 1, 'z'));
  std::vector<std::string> back;
  size_t next = 0, datagrams = 0;
  while (next < names.size()) {
    // The writer is told of 64 bytes more than a datagram may hold, so the size check below shows
    // that it keeps to the frame limit itself and doesn't just fill its buffer.
    uint8_t buf[COMPACT_MAX_DATAGRAM + 64];
    std::memset(buf, 0xEE, sizeof buf);
    NamesPacketWriter w(buf, sizeof buf, 99);
    while (next < names.size()) {
      const std::string &n = names[next];
      // A field as the sender keeps it: text, terminator, then garbage.
      std::vector<uint8_t> field(NAME_FIELD_SIZE, 0x55);
      std::memcpy(field.data(), n.data(), n.size());
      field[n.size()] = 0;
      // When an entry doesn't fit, next stays where it is and the same name opens the following
      // datagram. The length passed counts the terminator, which keeps the garbage behind it out
      // of the packet.
      if (!w.Add(static_cast<uint32_t>(next + 1), field.data(), static_cast<uint32_t>(n.size() + 1))) break;
      ++next;
    }
    // An empty datagram would mean no progress, and the outer loop would never end.
    ASSERT_GT(w.count(), 0);
    ASSERT_LE(w.size(), COMPACT_MAX_DATAGRAM);
    EXPECT_EQ(buf[w.size()], 0xEE);  // nothing written past the packet
    ++datagrams;
    NamesPacketReader r(Bytes(buf, w.size()));
    ASSERT_TRUE(r.Valid());
    EXPECT_EQ(r.tag(), 99u);
    EXPECT_EQ(r.count(), w.count());
    NameEntry e;
    while (r.Next(&e)) {
      // Files are numbered from 1, and back grows only after this check, so its size plus one is
      // the number expected next across datagrams.
      EXPECT_EQ(e.file, back.size() + 1);
      EXPECT_EQ(e.length, Text(e).size() + 1);
      back.push_back(Text(e));
    }
  }
  EXPECT_EQ(back, names);
  EXPECT_GT(datagrams, 1u);
  // Two of the longest names share one datagram.
  uint8_t buf[COMPACT_MAX_DATAGRAM];
  // These fields have no terminator. The writer accepts them all the same; it is the reader that
  // checks for one.
  const std::vector<uint8_t> longest(NAME_FIELD_SIZE, 'x');
  NamesPacketWriter w(buf, sizeof buf, 1);
  EXPECT_TRUE(w.Add(1, longest.data(), NAME_FIELD_SIZE));
  EXPECT_TRUE(w.Add(2, longest.data(), NAME_FIELD_SIZE));
  EXPECT_FALSE(w.Add(3, longest.data(), NAME_FIELD_SIZE));
  EXPECT_EQ(w.count(), 2);
}

// Builds the valid packet the malformed cases start from. The entry count is at offset 7. The
// first entry starts at 9, with its length at 13 and its text at 15; the second starts at 18, with
// its length at 22 and its text at 24.
std::vector<uint8_t> TwoNames() {
  std::vector<uint8_t> buf(COMPACT_MAX_DATAGRAM);
  NamesPacketWriter w(buf.data(), buf.size(), 5);
  w.Add(1, reinterpret_cast<const uint8_t *>("ab"), 3);
  w.Add(2, reinterpret_cast<const uint8_t *>("cde"), 4);
  buf.resize(w.size());  // 9 + (6 + 3) + (6 + 4) = 28 bytes
  return buf;
}

struct NamesCase {
  const char *what;
  std::function<void(std::vector<uint8_t> &)> spoil;
};

TEST(CompactPackets, MalformedNamesAreRefusedWhole) {
  ASSERT_EQ(TwoNames().size(), 28u);
  ASSERT_TRUE(NamesPacketReader(Bytes(TwoNames())).Valid());
  const NamesCase cases[] = {
      {"shorter than the header", [](auto &p) { p.resize(8); }},
      {"more entries announced than present", [](auto &p) { p[7] = 3; }},
      {"last entry cut short", [](auto &p) { p.pop_back(); }},
      {"entry of length 0", [](auto &p) { p[13] = 0; }},
      {"entry longer than a name field", [](auto &p) { WriteU16(&p[13], NAME_FIELD_SIZE + 1); }},
      {"entry longer than the datagram", [](auto &p) { WriteU16(&p[22], 200); }},
      {"name without its terminator", [](auto &p) { p.back() = 'x'; }},
      {"another type", [](auto &p) { p[2] = PKT_X_DATA; }},
      {"another magic", [](auto &p) { p[1] = 0; }},
  };
  for (const NamesCase &c : cases) {
    std::vector<uint8_t> p = TwoNames();
    c.spoil(p);
    NamesPacketReader r{Bytes(p)};
    EXPECT_FALSE(r.Valid()) << c.what;
    NameEntry e;
    // Next yields nothing from an invalid packet, even where the first entry is intact, as when
    // only the last one is cut short.
    EXPECT_FALSE(r.Next(&e)) << c.what;
  }
  // Bytes after the announced entries are left for later versions.
  std::vector<uint8_t> p = TwoNames();
  p.push_back(7);
  EXPECT_TRUE(NamesPacketReader(Bytes(p)).Valid());
}

TEST(CompactPackets, NameRequestRoundTripAndRefusals) {
  uint8_t p[X_NAME_REQUEST_SIZE];
  ASSERT_EQ(EncodeNameRequest(p, 0x01020304, 3, 9), 15u);
  EXPECT_EQ(p[2], PKT_X_NAME_REQUEST);
  NameRequest r;
  ASSERT_TRUE(DecodeNameRequest(Bytes(p, sizeof p), &r));
  EXPECT_EQ(r.tag, 0x01020304u);
  EXPECT_EQ(r.first, 3u);
  EXPECT_EQ(r.last, 9u);
  EXPECT_FALSE(DecodeNameRequest(Bytes(p, sizeof p - 1), &r));
  // The encoder writes whatever range it is given; the decoder is what refuses a first file of 0
  // or, below, a first file after the last.
  EncodeNameRequest(p, 1, 0, 9);
  EXPECT_FALSE(DecodeNameRequest(Bytes(p, sizeof p), &r));
  EncodeNameRequest(p, 1, 10, 9);
  EXPECT_FALSE(DecodeNameRequest(Bytes(p, sizeof p), &r));
}

TEST(CompactPackets, TaskRequestRoundTripAndRefusals) {
  uint8_t p[X_TASK_REQUEST_SIZE + 1] = {};
  ASSERT_EQ(EncodeTaskRequest(p, 0x01020304), 7u);
  EXPECT_EQ(p[2], PKT_X_TASK_REQUEST);
  uint32_t tag = 0;
  ASSERT_TRUE(DecodeTaskRequest(Bytes(p, X_TASK_REQUEST_SIZE), &tag));
  EXPECT_EQ(tag, 0x01020304u);
  EXPECT_FALSE(DecodeTaskRequest(Bytes(p, X_TASK_REQUEST_SIZE - 1), &tag));
  p[2] = PKT_X_NAME_REQUEST;
  EXPECT_FALSE(DecodeTaskRequest(Bytes(p, X_TASK_REQUEST_SIZE), &tag));
}

// The tag is read from every packet of a compact task, only when the
// datagram holds its type's whole header, and from no other packet.
TEST(CompactPackets, TheTagOfACompactTaskPacket) {
  struct Case {
    uint8_t type;
    size_t header;  // 0: carries no tag
  } cases[] = {
      {PKT_X_DATA, X_DATA_HEADER_SIZE},      {PKT_X_RESEND, X_DATA_HEADER_SIZE},
      {PKT_X_PARITY, X_PARITY_HEADER_SIZE},  {PKT_X_NAMES, X_NAMES_HEADER_SIZE},
      {PKT_X_NAME_REQUEST, 0},               {PKT_X_TASK_REQUEST, 0},
      {PKT_DATA, 0},                         {PKT_TASK, 0},
  };
  for (const Case &c : cases) {
    // 64 bytes exceed the longest header, 22, so at full length only the type decides the result.
    std::vector<uint8_t> d(64, 0);
    WriteU16(d.data(), PACKET_MAGIC);
    d[2] = c.type;
    WriteU32(&d[3], 0xA1B2C3D4);
    uint32_t tag = 0;
    EXPECT_EQ(CompactTagOf(Bytes(d), &tag), c.header != 0) << int{c.type};
    // Besides having no tag to compare, a header of 0 would make header - 1 below wrap to a huge
    // size.
    if (c.header == 0) continue;
    EXPECT_EQ(tag, 0xA1B2C3D4u) << int{c.type};
    EXPECT_TRUE(CompactTagOf(Bytes(d.data(), c.header), &tag)) << int{c.type};
    EXPECT_FALSE(CompactTagOf(Bytes(d.data(), c.header - 1), &tag)) << int{c.type};
    // This spoils the packet, so it comes last; the next case builds a new one.
    d[0] ^= 1;  // no magic
    EXPECT_FALSE(CompactTagOf(Bytes(d), &tag)) << int{c.type};
  }
}

TEST(CompactPackets, TaskTagFollowsEveryByteOfTheTask) {
  uint8_t field[NAME_FIELD_SIZE];
  const uint32_t len = FillNameField(field, "in");
  std::vector<uint8_t> a(TASK_SIZE), b(TASK_SIZE);
  EncodeTask(a.data(), 10, 2, -1, field, len);
  EncodeTask(b.data(), 10, 2, -1, field, len);
  // The two tasks are in separate buffers, so equal tags show that the tag depends on the bytes
  // and not on where they are.
  EXPECT_EQ(TaskTag(Bytes(a)), TaskTag(Bytes(b)));
  b[3] = 11;  // one more block
  EXPECT_NE(TaskTag(Bytes(a)), TaskTag(Bytes(b)));
}

}  // namespace
}  // namespace brelk
