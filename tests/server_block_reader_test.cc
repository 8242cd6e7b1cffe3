// The data pass's block reader: each block carries exactly the bytes a read
// of that block alone would give, across runs, at the end of a file that is
// shorter than announced, and after a failed read.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/packets.h"
#include "server/block_reader.h"

namespace {

using brelk::BLOCK_SIZE;
using brelk::BlockReader;

// An in-memory file that counts its reads and can fail the next one.
class MemoryFile : public brelk::File {
 public:
  explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}
  bool Size(uint64_t *size) override {
    *size = bytes_.size();
    return true;
  }
  int64_t ReadAt(uint64_t offset, void *buf, size_t n) override {
    ++reads;
    if (fail_next) {
      fail_next = false;
      return -1;
    }
    if (offset >= bytes_.size()) return 0;
    const size_t k = std::min<size_t>(n, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, k);
    return static_cast<int64_t>(k);
  }
  brelk::IoStatus WriteAt(uint64_t, const void *, size_t) override { return brelk::IoStatus::kError; }
  brelk::IoStatus SetLength(uint64_t) override { return brelk::IoStatus::kError; }

  std::string bytes_;
  int reads = 0;
  bool fail_next = false;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 997) & 0xff);
  return s;
}

std::string Block(BlockReader &reader, uint32_t b) {
  std::vector<uint8_t> out(BLOCK_SIZE, 0xEE);
  const int64_t n = reader.Read(b, out.data());
  if (n < 0) return "<failed>";
  return std::string(reinterpret_cast<const char *>(out.data()), static_cast<size_t>(n));
}

TEST(BlockReader, BlocksMatchTheFileAcrossRunsWithOneReadPerRun) {
  const uint32_t blocks = 2 * BlockReader::kRunBlocks + 3;
  const std::string data = Pattern(size_t{blocks} * BLOCK_SIZE + 5);
  MemoryFile file(data);
  BlockReader reader;
  reader.Reset(&file);
  for (uint32_t b = 0; b <= blocks; ++b) {
    const std::string want = data.substr(size_t{b} * BLOCK_SIZE, BLOCK_SIZE);
    ASSERT_EQ(Block(reader, b), want) << "block " << b;
  }
  EXPECT_EQ(file.reads, 3);
  // Going back to an earlier run reads it again.
  EXPECT_EQ(Block(reader, 1), data.substr(BLOCK_SIZE, BLOCK_SIZE));
  EXPECT_EQ(file.reads, 4);
}

TEST(BlockReader, AFileShorterThanAnnouncedGivesShortThenEmptyBlocks) {
  const std::string data = Pattern(BLOCK_SIZE + 10);
  MemoryFile file(data);
  BlockReader reader;
  reader.Reset(&file);
  EXPECT_EQ(Block(reader, 1), data.substr(BLOCK_SIZE));
  EXPECT_EQ(Block(reader, 2), "");
  EXPECT_EQ(Block(reader, BlockReader::kRunBlocks + 1), "");
}

TEST(BlockReader, AFailedReadFailsTheBlockAndANewFileStartsAfresh) {
  MemoryFile first(Pattern(3 * BLOCK_SIZE));
  BlockReader reader;
  reader.Reset(&first);
  first.fail_next = true;
  EXPECT_EQ(Block(reader, 0), "<failed>");
  EXPECT_EQ(Block(reader, 0), first.bytes_.substr(0, BLOCK_SIZE));  // read again, not served stale

  MemoryFile second(std::string(BLOCK_SIZE, 'z'));
  reader.Reset(&second);
  EXPECT_EQ(Block(reader, 0), second.bytes_);
  reader.Reset(nullptr);
  EXPECT_EQ(Block(reader, 0), "<failed>");
}

}  // namespace
