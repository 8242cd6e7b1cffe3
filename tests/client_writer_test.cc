// The write thread's block writing on its own: runs of consecutive blocks,
// resends, the announced file length, names that would leave the target,
// path lengths and write failures. Writes are observed through a platform
// that records every WriteAt.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/multicast_client.h"
#include "support/fake_platform.h"
#include "support/temp_target.h"

namespace brelk::test {
namespace {

struct WriteCall {
  uint64_t offset;
  size_t length;
  bool operator==(const WriteCall &) const = default;
};

// Records the offset and length of every write into a file the writer opens.
class RecordingPlatform : public FakePlatform {
 public:
  std::unique_ptr<File> WrapFile(std::unique_ptr<File> f) override {
    return std::make_unique<Recorder>(std::move(f), this);
  }
  std::vector<WriteCall> writes;

 private:
  class Recorder : public ForwardingFile {
   public:
    Recorder(std::unique_ptr<File> f, RecordingPlatform *p) : ForwardingFile(std::move(f)), p_(p) {}
    IoStatus WriteAt(uint64_t o, const void *b, size_t n) override {
      p_->writes.push_back({o, n});
      return ForwardingFile::WriteAt(o, b, n);
    }

   private:
    RecordingPlatform *p_;
  };
};

std::string Contents(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    client.StoreTargetPath(target.dos());
    client.m_HostWnd = reinterpret_cast<HWND>(0x1);
  }
  // Block b of a file of the given contents, as PKT_DATA (first pass) or
  // PKT_RESEND.
  WriteItem Item(uint32_t file, const std::string &name, const std::string &contents, uint32_t b,
                 bool first_pass = true) {
    uint8_t field[NAME_FIELD_SIZE];
    uint32_t len = FillNameField(field, name);
    size_t off = std::min<size_t>(size_t{b} * BLOCK_SIZE, contents.size());
    size_t n = std::min<size_t>(BLOCK_SIZE, contents.size() - off);
    WriteItem item;
    EncodeData(item.bytes.data(), first_pass ? PKT_DATA : PKT_RESEND, file, b,
               static_cast<uint32_t>(contents.size() / BLOCK_SIZE), first_pass ? 1 : 0,
               static_cast<uint16_t>(contents.size() % BLOCK_SIZE), field, len,
               Bytes(reinterpret_cast<const uint8_t *>(contents.data()) + off, n));
    return item;
  }
  std::vector<uintptr_t> EndCodes() {
    std::vector<uintptr_t> codes;
    for (const PostedMessage &m : fake.Posted())
      if (m.message == WM_TRANS_END) codes.push_back(m.wparam);
    return codes;
  }
  int FinishOnes() {
    int n = 0;
    for (const SentDatagram &d : fake.Sent())
      if (d.bytes.size() == FINISH_SIZE && d.bytes[2] == PKT_FINISH && d.bytes[3] == 1) ++n;
    return n;
  }

  RecordingPlatform fake;
  ScopedPlatform use{&fake};
  TempTarget target;
  CMultiCastClient client;
};

TEST_F(Writer, RunsOfConsecutiveBlocks) {
  const uint64_t K = BLOCK_SIZE;
  struct Case {
    const char *what;
    size_t size;
    std::vector<uint32_t> blocks;  // first-pass order
    std::vector<WriteCall> expected;
  } cases[] = {
      {"empty file", 0, {0}, {{0, 0}}},
      {"multiple of the block size", 2 * K, {0, 1, 2}, {{0, 2 * K}}},
      {"31 blocks", 31 * K - 5, {}, {{0, 30 * K}, {30 * K, K - 5}}},
      {"gap", 7 * K - 1, {0, 1, 2, 5, 6}, {{0, 3 * K}, {5 * K, 2 * K - 1}}},
      {"out of order: the last run is written at the end", 3 * K - 1, {0, 2, 1},
       {{0, K}, {2 * K, K - 1}, {K, K}}},
  };
  for (const Case &k : cases) {
    fake.writes.clear();
    CMultiCastClient c;
    c.StoreTargetPath(target.dos());
    std::string data = Contents(k.size, 'a');
    std::vector<uint32_t> blocks = k.blocks;
    if (blocks.empty())
      for (uint32_t b = 0; b <= k.size / K; ++b) blocks.push_back(b);
    for (uint32_t b : blocks) c.WriteBlock(Item(1, "\\f.bin", data, b));
    c.WriteRun();  // what the write thread does at the end of a task
    EXPECT_EQ(fake.writes, k.expected) << k.what;
  }
}

TEST_F(Writer, PendingRunIsWrittenBeforeAnotherFileOrAResend) {
  std::string one = Contents(20 * BLOCK_SIZE, 'a'), two = Contents(3 * BLOCK_SIZE, 'b');
  for (uint32_t b = 0; b < 10; ++b) client.WriteBlock(Item(1, "\\one", one, b));
  EXPECT_TRUE(fake.writes.empty());
  client.WriteBlock(Item(2, "\\two", two, 0));
  client.WriteBlock(Item(2, "\\two", two, 1));
  client.WriteBlock(Item(2, "\\two", two, 3, /*first_pass=*/false));
  EXPECT_EQ(fake.writes, (std::vector<WriteCall>{
                             {0, 10 * BLOCK_SIZE}, {0, 2 * BLOCK_SIZE}, {3 * BLOCK_SIZE, 0}}));
}

TEST_F(Writer, FileReplacesAnOlderLongerFileOnlyAtTheCommit) {
  target.Write("\\old.txt", std::string(5000, 'X'));
  std::string fresh = Contents(1500, 'a');
  client.WriteBlock(Item(1, "\\old.txt", fresh, 0));
  client.WriteBlock(Item(1, "\\old.txt", fresh, 1));
  EXPECT_EQ(target.Read("\\old.txt"), std::string(5000, 'X'));
  EXPECT_EQ(client.CommitFiles(), 0u);
  EXPECT_EQ(target.Read("\\old.txt"), fresh);
}

TEST_F(Writer, NamesOutsideTheTargetAreRefused) {
  const char *names[] = {"\\..\\escape.txt", "\\sub\\..\\..\\escape.txt", "C:\\escape.txt",
                         "escape.txt", "\\.?.\\escape.txt"};
  std::string data = Contents(10, 'a');
  uint32_t index = 1;
  for (const char *name : names) {
    fake.ClearSent();
    client.WriteBlock(Item(index++, name, data, 0));
    EXPECT_EQ(FinishOnes(), 1) << name;
  }
  EXPECT_EQ(EndCodes(), std::vector<uintptr_t>(std::size(names), ERR_TARGET_FILE_OPEN));
  EXPECT_TRUE(fake.writes.empty());
  EXPECT_EQ(client.m_EndCode, static_cast<uint32_t>(ERR_TARGET_FILE_OPEN));
  std::string parent = target.native().substr(0, target.native().rfind('/'));
  EXPECT_FALSE(std::filesystem::exists(parent + "/escape.txt"));
  EXPECT_FALSE(std::filesystem::exists(target.native() + "escape.txt"));
}

TEST_F(Writer, PathOfExactly260IsWrittenAnd261Refused) {
  std::string data = Contents(3, 'a');
  size_t base = target.dos().size() + 1;  // the name's leading backslash
  std::string ok = "\\" + std::string(MAX_PATH - base, 'n');
  std::string too_long = "\\" + std::string(MAX_PATH - base + 1, 'm');
  ASSERT_EQ((target.dos() + ok).size(), MAX_PATH);
  client.WriteBlock(Item(1, ok, data, 0));
  client.WriteBlock(Item(2, too_long, data, 0));
  EXPECT_EQ(fake.writes, (std::vector<WriteCall>{{0, 3}}));
  EXPECT_EQ(EndCodes(), (std::vector<uintptr_t>{ERR_PATH_TOO_LONG}));
}

TEST_F(Writer, WriteFailuresAreReported) {
  struct Case {
    const char *what;
    bool disk_full;
    uintptr_t code;
  } cases[] = {{"disk full", true, ERROR_DISK_FULL}, {"cannot open", false, ERR_TARGET_FILE_OPEN}};
  for (const Case &k : cases) {
    RecordingPlatform f;
    ScopedPlatform u(&f);
    if (k.disk_full)
      f.DiskFullAfter(BLOCK_SIZE);
    else
      f.FailOpen("\\w.bin");
    CMultiCastClient c;
    c.StoreTargetPath(target.dos());
    c.m_HostWnd = reinterpret_cast<HWND>(0x1);
    std::string data = Contents(3 * BLOCK_SIZE, 'a');
    for (uint32_t b = 0; b <= 3; ++b) c.WriteBlock(Item(1, "\\w.bin", data, b, false));
    std::vector<uintptr_t> codes;
    for (const PostedMessage &m : f.Posted())
      if (m.message == WM_TRANS_END) codes.push_back(m.wparam);
    ASSERT_FALSE(codes.empty()) << k.what;
    EXPECT_EQ(codes.front(), k.code) << k.what;
    EXPECT_EQ(c.m_EndCode, static_cast<uint32_t>(k.code)) << k.what;
  }
}

TEST(CreateDirectoryPath, MakesEveryMissingDirectoryBelowTheTargetOnly) {
  TempTarget target;
  CMultiCastClient c;
  c.StoreTargetPath(target.dos());
  EXPECT_EQ(c.CreateDirectoryPath(target.dos() + "\\a\\b\\c"), 1);
  EXPECT_TRUE(target.IsDirectory("\\a\\b\\c"));
  EXPECT_EQ(c.CreateDirectoryPath(target.dos() + "\\a\\b\\c"), 1);
  EXPECT_EQ(c.CreateDirectoryPath(target.dos() + "\\a\\..\\..\\up"), 0);
  EXPECT_EQ(c.CreateDirectoryPath("Z:\\elsewhere"), 0);
  std::string parent = target.native().substr(0, target.native().rfind('/'));
  EXPECT_FALSE(std::filesystem::exists(parent + "/up"));
}

}  // namespace
}  // namespace brelk::test
