// parity_code: how fast the parity code makes and uses parity blocks of
// 1024-byte blocks on this machine, to size groups for repair by parity.
// Not a test: run it by hand (build/tests/parity_code [seconds per row]).
//
// For each group size k and number of parity blocks m it prints:
//   encode   MB/s of parity made (each parity block takes k block passes);
//   decode   MB/s of lost blocks given back when m of the k are lost and m
//            parity blocks replace them (syndromes, then the inverse);
//   setup    microseconds to start a decoder (the matrix inversion).
// Then, for each way of multiplying a block by a constant that the machine
// runs (the fastest does the work above), GB/s of block bytes multiplied
// and added.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "protocol/parity_code.h"

namespace {

constexpr size_t kSize = 1024;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

}  // namespace

int main(int argc, char **argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 0.5;
  std::mt19937 rng(1);
  std::printf("%4s %4s %12s %12s %10s\n", "k", "m", "encode MB/s", "decode MB/s", "setup us");
  const size_t rows[][2] = {{16, 2}, {16, 4}, {32, 4}, {32, 8}, {64, 8}, {128, 16}};
  for (const auto &row : rows) {
    const size_t k = row[0], m = row[1];
    std::vector<std::vector<uint8_t>> data(k, std::vector<uint8_t>(kSize));
    for (auto &b : data)
      for (uint8_t &x : b) x = static_cast<uint8_t>(rng());
    std::vector<std::vector<uint8_t>> parity(m, std::vector<uint8_t>(kSize));

    size_t made = 0;
    Clock::time_point t0 = Clock::now();
    do {
      for (size_t j = 0; j < m; ++j) {
        std::fill(parity[j].begin(), parity[j].end(), uint8_t{0});
        for (size_t i = 0; i < k; ++i)
          brelk::AddToParity(static_cast<uint8_t>(j), i, data[i], parity[j]);
      }
      made += m;
    } while (Seconds(t0) < budget);
    const double encode = static_cast<double>(made * kSize) / Seconds(t0) / 1e6;

    // The first m blocks lost, parity 0..m-1 in their place.
    std::vector<uint8_t> lost(m), numbers(m);
    std::iota(lost.begin(), lost.end(), uint8_t{0});
    std::iota(numbers.begin(), numbers.end(), uint8_t{0});
    std::vector<uint8_t> out(kSize);
    size_t recovered = 0, starts = 0;
    double setup = 0;
    t0 = Clock::now();
    do {
      brelk::ParityDecoder d;
      const Clock::time_point s0 = Clock::now();
      if (!d.Start(kSize, lost, numbers)) return 1;
      setup += Seconds(s0);
      ++starts;
      for (size_t r = 0; r < m; ++r) d.AddParity(r, parity[r]);
      for (size_t i = m; i < k; ++i) d.AddPresent(i, data[i]);
      for (size_t c = 0; c < m; ++c) {
        d.Recovered(c, out);
        if (out != data[c]) {
          std::fprintf(stderr, "k=%zu m=%zu: block %zu came back wrong\n", k, m, c);
          return 1;
        }
      }
      recovered += m;
    } while (Seconds(t0) < budget);
    const double decode = static_cast<double>(recovered * kSize) / Seconds(t0) / 1e6;
    std::printf("%4zu %4zu %12.1f %12.1f %10.1f\n", k, m, encode, decode,
                setup / static_cast<double>(starts) * 1e6);
  }
  const struct {
    brelk::ParityKernel kernel;
    const char *name;
  } kernels[] = {{brelk::ParityKernel::kTable, "table"},
                 {brelk::ParityKernel::kSsse3, "ssse3"},
                 {brelk::ParityKernel::kAvx2, "avx2"},
                 {brelk::ParityKernel::kGfni, "gfni"}};
  std::vector<uint8_t> src(1096), dst(1096);
  for (uint8_t &x : src) x = static_cast<uint8_t>(rng());
  for (const auto &k : kernels) {
    if (!brelk::ParityKernelRuns(k.kernel)) continue;
    size_t bytes = 0;
    const Clock::time_point t0 = Clock::now();
    do {
      for (unsigned c = 2; c < 256; ++c)
        brelk::MulAddWithKernel(k.kernel, static_cast<uint8_t>(c), src, dst);
      bytes += 254 * src.size();
    } while (Seconds(t0) < budget);
    std::printf("%-6s %8.2f GB/s multiplied and added%s\n", k.name,
                static_cast<double>(bytes) / Seconds(t0) / 1e9,
                k.kernel == brelk::FastestParityKernel() ? " (used)" : "");
  }
  return 0;
}
