// Inputs the fuzz targets found harmful, replayed as plain tests: each case
// is the smallest packet that showed the fault.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/packets.h"

namespace brelk {
namespace {

std::vector<uint8_t> Task(uint32_t total_blocks, uint32_t file_count) {
  std::vector<uint8_t> p(TASK_SIZE);
  uint8_t field[NAME_FIELD_SIZE];
  uint32_t len = FillNameField(field, "T:\\dst");
  EncodeTask(p.data(), total_blocks, file_count, -1, field, len);
  return p;
}

// A task of 3 blocks and some 900 million files made the receiver list every
// file as missing at the end of the pass: billions of ledger entries.
TEST(HostilePackets, TaskWithMoreFilesThanBlocksIsRefused) {
  struct Case {
    uint32_t blocks, files;
    bool accepted;
  } cases[] = {
      {3, 0xFFFFFF00u, false}, {0, 1, false}, {3, 4, false},
      {3, 3, true},            {0, 0, true},  {0xFFFFFFFFu, 0xFFFFFFFFu, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.blocks << " blocks, " << c.files << " files");
    std::vector<uint8_t> p = Task(c.blocks, c.files);
    TaskPacket task;
    EXPECT_EQ(DecodeTask(Bytes(p.data(), p.size()), &task), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(task.file_count, c.files);
      EXPECT_EQ(task.total_blocks, c.blocks);
    }
  }
}

}  // namespace
}  // namespace brelk
