// The parity code: lost blocks come back from any parity blocks, short
// groups and short blocks code as zero padded, and bad arguments are refused.
#include "protocol/parity_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace brelk {
namespace {

constexpr size_t kSize = 1024;

using Block = std::vector<uint8_t>;

std::vector<Block> RandomGroup(std::mt19937 &rng, size_t k, size_t last_size = kSize) {
  std::vector<Block> g(k);
  for (size_t i = 0; i < k; ++i) {
    g[i].resize(i + 1 == k ? last_size : kSize);
    for (uint8_t &b : g[i]) b = static_cast<uint8_t>(rng());
  }
  return g;
}

Block Parity(const std::vector<Block> &group, uint8_t index) {
  Block p(kSize, 0);
  for (size_t i = 0; i < group.size(); ++i) EXPECT_TRUE(AddToParity(index, i, group[i], p));
  return p;
}

// Codes the group, drops the lost blocks, decodes from the given parity
// blocks and checks each lost block byte for byte (a short block padded).
void RoundTrip(const std::vector<Block> &group, const std::vector<uint8_t> &lost,
               const std::vector<uint8_t> &parity) {
  ParityDecoder d;
  ASSERT_TRUE(d.Start(kSize, lost, parity));
  // The present blocks first for some groups, the parity first for others.
  const bool parity_first = lost.size() % 2 == 0;
  auto add_parity = [&] {
    for (size_t r = 0; r < parity.size(); ++r) ASSERT_TRUE(d.AddParity(r, Parity(group, parity[r])));
  };
  if (parity_first) add_parity();
  for (size_t i = 0; i < group.size(); ++i) {
    if (std::find(lost.begin(), lost.end(), i) != lost.end()) continue;
    ASSERT_TRUE(d.AddPresent(i, group[i]));
  }
  if (!parity_first) add_parity();
  for (size_t c = 0; c < lost.size(); ++c) {
    Block out(kSize, 0xee);
    ASSERT_TRUE(d.Recovered(c, out));
    Block want = group[lost[c]];
    want.resize(kSize, 0);
    EXPECT_EQ(out, want) << "lost block " << int{lost[c]} << " of " << group.size();
  }
}

std::vector<uint8_t> Range(size_t from, size_t to) {
  std::vector<uint8_t> v(to - from);
  std::iota(v.begin(), v.end(), static_cast<uint8_t>(from));
  return v;
}

struct Case {
  const char *what;
  size_t k;
  size_t last_size;
  std::vector<uint8_t> lost, parity;
};

TEST(ParityCode, LostBlocksComeBackFromAsManyParityBlocksWhicheverTheyAre) {
  const Case cases[] = {
      {"one block, lost", 1, kSize, {0}, {0}},
      {"one of 32", 32, kSize, {5}, {0}},
      {"three of 32 from parity out of order", 32, kSize, {1, 2, 30}, {7, 127, 3}},
      {"all 32", 32, kSize, Range(0, 32), Range(0, 32)},
      {"short last block lost", 5, 700, {4}, {9}},
      {"short last block kept", 5, 1, {0, 2}, {0, 1}},
      {"the ends of a full group", 128, kSize, {0, 64, 127}, {127, 0, 1}},
      {"a whole full group", 128, kSize, Range(0, 128), Range(0, 128)},
  };
  std::mt19937 rng(7);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RoundTrip(RandomGroup(rng, c.k, c.last_size), c.lost, c.parity);
  }
  // And groups drawn at random: size, lost blocks and parity numbers.
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const size_t k = 1 + rng() % kMaxGroupBlocks;
    std::vector<uint8_t> all = Range(0, k), numbers = Range(0, kMaxParityBlocks);
    std::shuffle(all.begin(), all.end(), rng);
    std::shuffle(numbers.begin(), numbers.end(), rng);
    const size_t n = 1 + rng() % std::min<size_t>(k, 12);
    std::vector<uint8_t> lost(all.begin(), all.begin() + static_cast<ptrdiff_t>(n));
    std::sort(lost.begin(), lost.end());
    RoundTrip(RandomGroup(rng, k, 1 + rng() % kSize), lost,
              std::vector<uint8_t>(numbers.begin(), numbers.begin() + static_cast<ptrdiff_t>(n)));
  }
  // A code that decodes most patterns is not enough: every choice of lost
  // blocks and parity numbers must invert. Many small choices, without data.
  for (int trial = 0; trial < 20000; ++trial) {
    std::vector<uint8_t> all = Range(0, kMaxGroupBlocks), numbers = Range(0, kMaxParityBlocks);
    const size_t n = 1 + trial % 6;
    std::shuffle(all.begin(), all.end(), rng);
    std::shuffle(numbers.begin(), numbers.end(), rng);
    std::vector<uint8_t> lost(all.begin(), all.begin() + static_cast<ptrdiff_t>(n));
    std::sort(lost.begin(), lost.end());
    ParityDecoder d;
    ASSERT_TRUE(d.Start(1, lost, std::span<const uint8_t>(numbers.data(), n))) << trial;
  }
}

TEST(ParityCode, AShortGroupAndAShortBlockCodeAsIfPaddedWithZeros) {
  std::mt19937 rng(3);
  std::vector<Block> group = RandomGroup(rng, 5, 300);
  std::vector<Block> padded = group;
  padded.back().resize(kSize, 0);
  padded.resize(8, Block(kSize, 0));
  for (uint8_t index : {0, 1, 77}) EXPECT_EQ(Parity(group, index), Parity(padded, index));
  // Parity blocks of different numbers differ, or one could not stand in
  // for another.
  EXPECT_NE(Parity(group, 0), Parity(group, 1));
}

// a * b in GF(2^8) mod 0x11d by shifts, apart from the code's own tables.
uint8_t SlowProduct(unsigned a, unsigned b) {
  unsigned r = 0;
  for (; b != 0; b >>= 1) {
    if (b & 1) r ^= a;
    a <<= 1;
    if (a & 0x100) a ^= 0x11d;
  }
  return static_cast<uint8_t>(r);
}

TEST(ParityCode, EveryKernelThisMachineRunsMultipliesAsTheFieldDoes) {
  std::mt19937 rng(7);
  // Lengths around the kernels' widths; 256 bytes hold every byte value.
  const size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 256, 1096};
  const ParityKernel kernels[] = {ParityKernel::kTable, ParityKernel::kSsse3, ParityKernel::kAvx2,
                                  ParityKernel::kGfni};
  for (ParityKernel k : kernels) {
    if (!ParityKernelRuns(k)) continue;
    for (size_t n : lengths) {
      for (unsigned c = 0; c < 256; ++c) {
        Block src(n), dst(n), want(n);
        for (size_t i = 0; i < n; ++i) {
          src[i] = static_cast<uint8_t>(n == 256 ? i : rng());
          dst[i] = static_cast<uint8_t>(rng());
          want[i] = dst[i] ^ SlowProduct(c, src[i]);
        }
        ASSERT_TRUE(MulAddWithKernel(k, static_cast<uint8_t>(c), src, dst));
        ASSERT_EQ(dst, want) << "kernel " << static_cast<int>(k) << ", c " << c << ", " << n
                             << " bytes";
      }
    }
  }
  EXPECT_TRUE(ParityKernelRuns(ParityKernel::kTable));
  EXPECT_TRUE(ParityKernelRuns(FastestParityKernel()));
  Block src(8, 1), dst(7, 0);
  EXPECT_FALSE(MulAddWithKernel(ParityKernel::kTable, 3, src, dst));
  EXPECT_EQ(dst, Block(7, 0));
}

TEST(ParityCode, RefusesWhatItCannotDecode) {
  ParityDecoder d;
  const std::vector<uint8_t> one{0};
  EXPECT_FALSE(d.Start(0, one, one));
  EXPECT_FALSE(d.Start(65537, one, one));
  EXPECT_FALSE(d.Start(kSize, {}, {}));
  EXPECT_FALSE(d.Start(kSize, std::vector<uint8_t>{3, 2}, std::vector<uint8_t>{0, 1}));
  EXPECT_FALSE(d.Start(kSize, std::vector<uint8_t>{2, 2}, std::vector<uint8_t>{0, 1}));
  EXPECT_FALSE(d.Start(kSize, std::vector<uint8_t>{128}, one));
  EXPECT_FALSE(d.Start(kSize, std::vector<uint8_t>{1, 2}, one));
  EXPECT_FALSE(d.Start(kSize, std::vector<uint8_t>{1, 2}, std::vector<uint8_t>{4, 4}));
  EXPECT_FALSE(d.Start(kSize, one, std::vector<uint8_t>{128}));
  // A decoder that failed to start takes nothing.
  Block b(kSize, 1), out(kSize);
  EXPECT_FALSE(d.AddParity(0, b));
  EXPECT_FALSE(d.Recovered(0, out));

  ASSERT_TRUE(d.Start(kSize, std::vector<uint8_t>{1}, std::vector<uint8_t>{0}));
  EXPECT_FALSE(d.Recovered(0, out)) << "before its parity block";
  EXPECT_FALSE(d.AddPresent(1, b)) << "a lost block";
  EXPECT_FALSE(d.AddPresent(kMaxGroupBlocks, b));
  EXPECT_FALSE(d.AddPresent(0, Block(kSize + 1)));
  EXPECT_TRUE(d.AddPresent(0, b));
  EXPECT_FALSE(d.AddPresent(0, b)) << "added twice";
  EXPECT_FALSE(d.AddParity(1, b));
  EXPECT_TRUE(d.AddParity(0, b));
  EXPECT_FALSE(d.AddParity(0, b)) << "added twice";
  EXPECT_FALSE(d.Recovered(1, out));
  Block short_out(kSize - 1);
  EXPECT_FALSE(d.Recovered(0, short_out));
  EXPECT_TRUE(d.Recovered(0, out));

  Block parity(kSize, 0);
  EXPECT_FALSE(AddToParity(0, 0, Block(kSize + 1), parity));
  EXPECT_FALSE(AddToParity(128, 0, b, parity));
  EXPECT_FALSE(AddToParity(0, 128, b, parity));
  EXPECT_EQ(parity, Block(kSize, 0)) << "a refused call writes nothing";
}

}  // namespace
}  // namespace brelk
