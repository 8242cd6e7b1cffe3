// Parity blocks for a group of data blocks: a systematic Reed-Solomon code
// over GF(2^8) with a Cauchy matrix. A group of k data blocks (k at most
// kMaxGroupBlocks) has up to kMaxParityBlocks parity blocks, numbered from
// 0; any k of the group's data and parity blocks give back all k data
// blocks. So one parity block repairs, for every receiver at once, any one
// block that receiver lacks in the group, whichever it is.
//
// Contract: pure computation, no I/O, no state shared between calls or
// threads (the multiplication table is built once, on first use, under the
// language's guarantee for function-local statics).
// - A parity block depends only on its number and on the data blocks at
//   their positions: a group shorter than kMaxGroupBlocks is coded as if the
//   positions past its end held blocks of zeros, and a block shorter than
//   the block size (a file's last) as if padded with zeros. The encoder and
//   the decoder need not agree on anything but the positions and numbers.
// - Every entry point checks its arguments and refuses (returns false)
//   instead of reading or writing outside the spans it was given.
#ifndef BRELK_PROTOCOL_PARITY_CODE_H_
#define BRELK_PROTOCOL_PARITY_CODE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brelk {

constexpr size_t kMaxGroupBlocks = 128;
constexpr size_t kMaxParityBlocks = 128;

// parity ^= (the share of data block `position` in parity block `index`).
// A parity block is all zeros to begin with; adding every data block of
// the group, in any order, makes it whole. `block` may be shorter than
// `parity` (zero padded); false if it is longer or an argument is out of
// range, and then nothing is written.
bool AddToParity(uint8_t index, size_t position, std::span<const uint8_t> block,
                 std::span<uint8_t> parity);

// The ways this build multiplies a block by a constant, slowest first. The
// fastest one the machine runs does all the work; the others are there for
// the test that holds each to the field's products, and for the benchmark.
enum class ParityKernel { kTable, kSsse3, kAvx2, kGfni };
ParityKernel FastestParityKernel();
bool ParityKernelRuns(ParityKernel k);
// dst[i] ^= c * src[i] for every byte of src with kernel k; false, writing
// nothing, if the machine cannot run k or dst is shorter than src.
bool MulAddWithKernel(ParityKernel k, uint8_t c, std::span<const uint8_t> src,
                      std::span<uint8_t> dst);

// Gives back the lost data blocks of one group from as many parity blocks
// as blocks lost, and the group's data blocks that are present.
//   Start(block_size, lost positions, parity numbers to use)
//   AddParity(r, bytes of parity block parity[r])   for every r
//   AddPresent(position, bytes)                     for every present block
//   Recovered(c, out)                               lost block lost[c]
// The order of the AddParity and AddPresent calls does not matter. A block
// added a second time is refused, and Recovered refuses until every parity
// block is in; a present block left out cannot be told, and gives wrong
// bytes. Memory: block_size bytes per lost block, plus the inverted matrix.
class ParityDecoder {
 public:
  // False (and the decoder unusable until a Start that succeeds) if
  // block_size is 0 or over 65536, lost is empty, longer than
  // kMaxGroupBlocks or not strictly ascending below kMaxGroupBlocks, or
  // parity does not hold exactly lost.size() distinct numbers below
  // kMaxParityBlocks.
  bool Start(size_t block_size, std::span<const uint8_t> lost, std::span<const uint8_t> parity);

  // False for an r out of range, one already added, or a block longer than
  // block_size.
  bool AddParity(size_t r, std::span<const uint8_t> bytes);
  // False for a position out of range, a lost one, one already added, or a
  // block longer than block_size.
  bool AddPresent(size_t position, std::span<const uint8_t> bytes);
  // Writes block_size bytes of lost[c] into out; false if c is out of range,
  // a parity block is still to be added, or out is shorter than block_size.
  bool Recovered(size_t c, std::span<uint8_t> out) const;

  size_t LostCount() const { return lost_.size(); }

 private:
  size_t size_ = 0;
  std::vector<uint8_t> lost_;
  std::vector<uint8_t> parity_;
  std::vector<bool> is_lost_;
  std::vector<bool> added_parity_;
  std::vector<bool> added_present_;
  // Row r: parity block parity_[r] less the shares of the present blocks.
  std::vector<uint8_t> syndromes_;
  // inverse_[c * n + r]: the weight of syndrome r in lost block c.
  std::vector<uint8_t> inverse_;
};

}  // namespace brelk

#endif  // BRELK_PROTOCOL_PARITY_CODE_H_
