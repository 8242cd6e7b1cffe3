#include "protocol/parity_code.h"

#include <algorithm>
#include <array>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <tmmintrin.h>
#define BRELK_PARITY_SSSE3 1
// The 32-byte kernels are left out of Windows builds: MinGW's GCC assumes
// a 16-byte aligned stack and may spill 32-byte registers with aligned moves.
#if defined(__x86_64__) && !defined(_WIN32)
#include <immintrin.h>
#define BRELK_PARITY_AVX2 1
#endif
#endif

namespace brelk {
namespace {

// GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11d), whose
// element 2 generates every non-zero element.
struct Field {
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
  // mul[a][b] = a * b: one row per factor, so a block times a constant is
  // one table look-up per byte.
  std::array<std::array<uint8_t, 256>, 256> mul{};
  // The same products split by nibble, a * b = low[a][b & 15] ^
  // high[a][b >> 4], for the vector path: sixteen bytes per two shuffles.
  alignas(16) std::array<std::array<uint8_t, 16>, 256> low{};
  alignas(16) std::array<std::array<uint8_t, 16>, 256> high{};
  // Multiplication by a as the 8 x 8 bit matrix of GF2P8AFFINEQB: byte
  // 7 - i holds the bits of the products a * 2^j that set bit i of a * b.
  std::array<uint64_t, 256> affine{};
  ParityKernel fastest = ParityKernel::kTable;

  Field() {
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
    for (unsigned i = 255; i < exp.size(); ++i) exp[i] = exp[i - 255];
    for (unsigned a = 1; a < 256; ++a)
      for (unsigned b = 1; b < 256; ++b) mul[a][b] = exp[log[a] + log[b]];
    for (unsigned a = 0; a < 256; ++a)
      for (unsigned n = 0; n < 16; ++n) {
        low[a][n] = mul[a][n];
        high[a][n] = mul[a][n << 4];
      }
    for (unsigned a = 0; a < 256; ++a)
      for (unsigned i = 0; i < 8; ++i) {
        uint64_t row = 0;
        for (unsigned j = 0; j < 8; ++j)
          if ((mul[a][1u << j] >> i) & 1) row |= uint64_t{1} << j;
        affine[a] |= row << (8 * (7 - i));
      }
    for (ParityKernel k : {ParityKernel::kSsse3, ParityKernel::kAvx2, ParityKernel::kGfni})
      if (Runs(k)) fastest = k;
  }

  static bool Runs(ParityKernel k) {
    switch (k) {
      case ParityKernel::kTable:
        return true;
#ifdef BRELK_PARITY_SSSE3
      case ParityKernel::kSsse3:
        return __builtin_cpu_supports("ssse3");
#endif
#ifdef BRELK_PARITY_AVX2
      case ParityKernel::kAvx2:
        return __builtin_cpu_supports("avx2");
      case ParityKernel::kGfni:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni");
#endif
      default:
        return false;
    }
  }

  uint8_t Inverse(uint8_t a) const { return exp[255 - log[a]]; }  // a != 0
};

const Field &GF() {
  static const Field field;
  return field;
}

// The weight of data block `position` in parity block `index`: the Cauchy
// matrix 1 / (x_index + y_position) with x = 128 + index and y = position.
// The two sets never meet (only x has the top bit), so the sum is never 0,
// and every square part of the matrix can be inverted.
uint8_t Weight(size_t index, size_t position) {
  return GF().Inverse(static_cast<uint8_t>((kMaxGroupBlocks + index) ^ position));
}

#ifdef BRELK_PARITY_SSSE3
// The first n - n % 16 bytes of MulAdd, sixteen at a time.
__attribute__((target("ssse3"))) size_t MulAddVector(const Field &f, uint8_t c,
                                                     const uint8_t *src, uint8_t *dst,
                                                     size_t n) {
  const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i *>(f.low[c].data()));
  const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i *>(f.high[c].data()));
  const __m128i nibble = _mm_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
    const __m128i lo = _mm_shuffle_epi8(low, _mm_and_si128(x, nibble));
    const __m128i hi = _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi64(x, 4), nibble));
    __m128i *d = reinterpret_cast<__m128i *>(dst + i);
    _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), _mm_xor_si128(lo, hi)));
  }
  return i;
}
#endif

#ifdef BRELK_PARITY_AVX2
// The same two shuffles on thirty-two bytes at a time.
__attribute__((target("avx2"))) size_t MulAddAvx2(const Field &f, uint8_t c, const uint8_t *src,
                                                  uint8_t *dst, size_t n) {
  const __m256i low = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i *>(f.low[c].data())));
  const __m256i high = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i *>(f.high[c].data())));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
    const __m256i lo = _mm256_shuffle_epi8(low, _mm256_and_si256(x, nibble));
    const __m256i hi =
        _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi64(x, 4), nibble));
    __m256i *d = reinterpret_cast<__m256i *>(dst + i);
    _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), _mm256_xor_si256(lo, hi)));
  }
  return i;
}

// One affine transformation per thirty-two bytes.
__attribute__((target("gfni,avx2"))) size_t MulAddGfni(const Field &f, uint8_t c,
                                                       const uint8_t *src, uint8_t *dst,
                                                       size_t n) {
  const __m256i matrix = _mm256_set1_epi64x(static_cast<long long>(f.affine[c]));
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
    __m256i *d = reinterpret_cast<__m256i *>(dst + i);
    _mm256_storeu_si256(
        d, _mm256_xor_si256(_mm256_loadu_si256(d), _mm256_gf2p8affine_epi64_epi8(x, matrix, 0)));
  }
  return i;
}
#endif

// dst[i] ^= c * src[i] for every byte of src (dst is at least as long),
// with kernel k, which the machine runs; the kernel leaves the last bytes
// short of its width to the table.
void MulAddWith(ParityKernel k, uint8_t c, std::span<const uint8_t> src, uint8_t *dst) {
  if (c == 0) return;
  const Field &f = GF();
  const size_t n = src.size();
  size_t i = 0;
  switch (k) {
#ifdef BRELK_PARITY_AVX2
    case ParityKernel::kGfni:
      i = MulAddGfni(f, c, src.data(), dst, n);
      break;
    case ParityKernel::kAvx2:
      i = MulAddAvx2(f, c, src.data(), dst, n);
      break;
#endif
#ifdef BRELK_PARITY_SSSE3
    case ParityKernel::kSsse3:
      i = MulAddVector(f, c, src.data(), dst, n);
      break;
#endif
    default:
      break;
  }
  if (c == 1) {
    for (; i < n; ++i) dst[i] ^= src[i];
    return;
  }
  const std::array<uint8_t, 256> &row = f.mul[c];
  for (; i < n; ++i) dst[i] ^= row[src[i]];
}

void MulAdd(uint8_t c, std::span<const uint8_t> src, uint8_t *dst) {
  MulAddWith(GF().fastest, c, src, dst);
}

// Inverts the n x n matrix m (row-major) in place by Gauss-Jordan
// elimination; false if it is singular.
bool Invert(std::vector<uint8_t> &m, size_t n) {
  const Field &f = GF();
  std::vector<uint8_t> inv(n * n, 0);
  for (size_t i = 0; i < n; ++i) inv[i * n + i] = 1;
  for (size_t col = 0; col < n; ++col) {
    size_t pivot = col;
    while (pivot < n && m[pivot * n + col] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != col) {
      std::swap_ranges(m.begin() + static_cast<ptrdiff_t>(pivot * n),
                       m.begin() + static_cast<ptrdiff_t>(pivot * n + n),
                       m.begin() + static_cast<ptrdiff_t>(col * n));
      std::swap_ranges(inv.begin() + static_cast<ptrdiff_t>(pivot * n),
                       inv.begin() + static_cast<ptrdiff_t>(pivot * n + n),
                       inv.begin() + static_cast<ptrdiff_t>(col * n));
    }
    const uint8_t scale = f.Inverse(m[col * n + col]);
    for (size_t j = 0; j < n; ++j) {
      m[col * n + j] = f.mul[scale][m[col * n + j]];
      inv[col * n + j] = f.mul[scale][inv[col * n + j]];
    }
    for (size_t row = 0; row < n; ++row) {
      const uint8_t factor = m[row * n + col];
      if (row == col || factor == 0) continue;
      for (size_t j = 0; j < n; ++j) {
        m[row * n + j] ^= f.mul[factor][m[col * n + j]];
        inv[row * n + j] ^= f.mul[factor][inv[col * n + j]];
      }
    }
  }
  m.swap(inv);
  return true;
}

}  // namespace

bool AddToParity(uint8_t index, size_t position, std::span<const uint8_t> block,
                 std::span<uint8_t> parity) {
  if (index >= kMaxParityBlocks || position >= kMaxGroupBlocks || block.size() > parity.size())
    return false;
  MulAdd(Weight(index, position), block, parity.data());
  return true;
}

bool ParityDecoder::Start(size_t block_size, std::span<const uint8_t> lost,
                          std::span<const uint8_t> parity) {
  size_ = 0;
  const size_t n = lost.size();
  if (block_size == 0 || block_size > 65536 || n == 0 || n > kMaxGroupBlocks ||
      parity.size() != n)
    return false;
  std::vector<bool> is_lost(kMaxGroupBlocks, false), used(kMaxParityBlocks, false);
  for (size_t c = 0; c < n; ++c) {
    if (lost[c] >= kMaxGroupBlocks || (c > 0 && lost[c] <= lost[c - 1])) return false;
    if (parity[c] >= kMaxParityBlocks || used[parity[c]]) return false;
    is_lost[lost[c]] = true;
    used[parity[c]] = true;
  }
  // Syndrome r is the sum over the lost blocks of Weight(parity[r], lost[c])
  // times block c: inverting that matrix gives each lost block back.
  std::vector<uint8_t> m;
  m.resize(n * n);
  for (size_t r = 0; r < n; ++r)
    for (size_t c = 0; c < n; ++c) m[r * n + c] = Weight(parity[r], lost[c]);
  if (!Invert(m, n)) return false;
  lost_.assign(lost.begin(), lost.end());
  parity_.assign(parity.begin(), parity.end());
  is_lost_ = std::move(is_lost);
  added_parity_.assign(n, false);
  added_present_.assign(kMaxGroupBlocks, false);
  syndromes_.assign(n * block_size, 0);
  inverse_ = std::move(m);
  size_ = block_size;
  return true;
}

bool ParityDecoder::AddParity(size_t r, std::span<const uint8_t> bytes) {
  if (size_ == 0 || r >= parity_.size() || bytes.size() > size_ || added_parity_[r]) return false;
  added_parity_[r] = true;
  MulAdd(1, bytes, syndromes_.data() + r * size_);
  return true;
}

bool ParityDecoder::AddPresent(size_t position, std::span<const uint8_t> bytes) {
  if (size_ == 0 || position >= kMaxGroupBlocks || is_lost_[position] || bytes.size() > size_ ||
      added_present_[position])
    return false;
  added_present_[position] = true;
  for (size_t r = 0; r < parity_.size(); ++r)
    MulAdd(Weight(parity_[r], position), bytes, syndromes_.data() + r * size_);
  return true;
}

bool ParityDecoder::Recovered(size_t c, std::span<uint8_t> out) const {
  const size_t n = lost_.size();
  if (size_ == 0 || c >= n || out.size() < size_) return false;
  if (std::find(added_parity_.begin(), added_parity_.end(), false) != added_parity_.end())
    return false;
  std::fill(out.begin(), out.begin() + static_cast<ptrdiff_t>(size_), uint8_t{0});
  for (size_t r = 0; r < n; ++r)
    MulAdd(inverse_[c * n + r], std::span<const uint8_t>(syndromes_.data() + r * size_, size_),
           out.data());
  return true;
}

ParityKernel FastestParityKernel() { return GF().fastest; }

bool ParityKernelRuns(ParityKernel k) { return Field::Runs(k); }

bool MulAddWithKernel(ParityKernel k, uint8_t c, std::span<const uint8_t> src,
                      std::span<uint8_t> dst) {
  if (!Field::Runs(k) || dst.size() < src.size()) return false;
  MulAddWith(k, c, src, dst.data());
  return true;
}

}  // namespace brelk
