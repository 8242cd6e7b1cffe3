#include "progress.h"

#include <gtest/gtest.h>

namespace brelk_app {
namespace {

TEST(TransferProgress, CountsThePassThenResentBlocks) {
  TransferProgress p;
  p.Begin(1000, 4);
  for (uint64_t t : {1500, 2000}) p.Block(t);
  EXPECT_EQ(p.done(), 2);
  EXPECT_FALSE(p.pass_complete());
  EXPECT_DOUBLE_EQ(p.Fraction(), 0.5);
  // 2 blocks in 1 s; 2 more to go.
  EXPECT_DOUBLE_EQ(p.Rate(2000), 2.0 * kBlockBytes);
  ASSERT_TRUE(p.EtaSeconds(2000).has_value());
  EXPECT_DOUBLE_EQ(*p.EtaSeconds(2000), 1.0);
  EXPECT_FALSE(p.PassSeconds().has_value());

  for (uint64_t t : {2500, 3000, 9000, 9100, 9200}) p.Block(t);
  EXPECT_TRUE(p.pass_complete());
  EXPECT_EQ(p.done(), 4);
  EXPECT_EQ(p.resent(), 3);
  EXPECT_DOUBLE_EQ(*p.PassSeconds(), 2.0);
  // The pass's rate does not decay while the repair goes on.
  EXPECT_DOUBLE_EQ(p.Rate(60000), 2.0 * kBlockBytes);
  EXPECT_EQ(p.bytes_total(), 4 * kBlockBytes);

  p.Begin(20000, 10);  // a new task starts from zero
  EXPECT_EQ(p.messages(), 0);
  EXPECT_EQ(p.resent(), 0);
}

TEST(TransferProgress, NoRateOrEtaBeforeTimePasses) {
  TransferProgress p;
  p.Begin(500, 3);
  EXPECT_EQ(p.Rate(500), 0);
  EXPECT_FALSE(p.EtaSeconds(500).has_value());
  TransferProgress empty;
  empty.Begin(0, 0);
  EXPECT_TRUE(empty.pass_complete());
  EXPECT_DOUBLE_EQ(empty.Fraction(), 1.0);
}

// On an 80-column terminal the ETA of a large task survives; the file name
// gives way, keeping its end.
TEST(Format, StatusLineKeepsTheEtaAndCutsTheNameAtItsStart) {
  TransferProgress p;
  p.Begin(0, 10000000);  // 11 GB
  for (int i = 0; i < 3000000; ++i) p.Block(i / 100);  // 30 s at about 110 MB/s
  const std::string name = "\\course\\" + std::string(100, 'x') + "\\lecture-12.mp4";
  const std::string line = StatusLine(p, 30000, name, 79);
  EXPECT_EQ(line.size(), 79u) << line;
  EXPECT_NE(line.find("ETA 1:10  ..."), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 6), "12.mp4") << line;
  // A name that fits is whole; a terminal too narrow for the figures cuts them.
  EXPECT_EQ(StatusLine(p, 30000, "\\a.txt", 200), StatusLine(p, 30000, "", 200) + "  \\a.txt");
  EXPECT_EQ(StatusLine(p, 30000, name, 30), StatusLine(p, 30000, "", 200).substr(0, 30));
}

TEST(Throttle, AtMostOncePerInterval) {
  Throttle t(100);
  EXPECT_TRUE(t.Due(0));
  EXPECT_FALSE(t.Due(50));
  EXPECT_FALSE(t.Due(99));
  EXPECT_TRUE(t.Due(100));
  EXPECT_FALSE(t.Due(150));
  EXPECT_TRUE(t.Due(5000));
}

TEST(Format, BytesRatesDurationsAndBars) {
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(999), "999 B");
  EXPECT_EQ(FormatBytes(1096), "1.1 kB");
  EXPECT_EQ(FormatBytes(6200000), "6.2 MB");
  EXPECT_EQ(FormatBytes(5000000000000ull), "5.0 TB");
  EXPECT_EQ(FormatRate(1500000), "1.5 MB/s");
  EXPECT_EQ(FormatRate(0), "0 B/s");
  EXPECT_EQ(FormatDuration(4.12), "4.1 s");
  EXPECT_EQ(FormatDuration(125), "2:05");
  EXPECT_EQ(FormatDuration(3723), "1:02:03");
  EXPECT_EQ(FormatDuration(-1), "0.0 s");
  EXPECT_EQ(RenderBar(0.5, 10), "[#####.....]");
  EXPECT_EQ(RenderBar(1.7, 4), "[####]");
  EXPECT_EQ(RenderBar(-1, 4), "[....]");
}

}  // namespace
}  // namespace brelk_app
