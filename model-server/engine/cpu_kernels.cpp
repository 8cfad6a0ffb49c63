#include "model-server/engine/cpu_kernels.hpp"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "model-server/engine/bf16.hpp"
#include "model-server/engine/cpu_device.hpp"
#include "model-server/engine/pack.hpp"

namespace qx11 {
namespace {

std::atomic<int> gForcePortable{0};  // 0 best available, 1 portable, 2 AVX2 at most

bool cpuHasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  }();
  return has;
}

bool cpuHasAvx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return cpuHasAvx2() && __builtin_cpu_supports("avx512f");
  }();
  return has;
}

// The fixed lane tree shared by both paths.
float reduceLanes(const float acc[4][8]) {
  float v[8];
  for (int l = 0; l < 8; ++l) v[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
  return ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]));
}

float dotPortable(const float* a, const float* b, uint32_t n) {
  float acc[4][8] = {};
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int j = 0; j < 4; ++j) {
      for (int l = 0; l < 8; ++l) acc[j][l] = std::fma(a[i + 8 * j + l], b[i + 8 * j + l], acc[j][l]);
    }
  }
  float s = reduceLanes(acc);
  for (; i < n; ++i) s = std::fma(a[i], b[i], s);
  return s;
}

__attribute__((target("avx2,fma"))) float dotAvx2(const float* a, const float* b, uint32_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(),
         acc3 = _mm256_setzero_ps();
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc2);
    acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc3);
  }
  alignas(32) float acc[4][8];
  _mm256_store_ps(acc[0], acc0);
  _mm256_store_ps(acc[1], acc1);
  _mm256_store_ps(acc[2], acc2);
  _mm256_store_ps(acc[3], acc3);
  float s = reduceLanes(acc);
  for (; i < n; ++i) s = std::fma(a[i], b[i], s);
  return s;
}

void widenPortable(const uint16_t* in, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = bf16ToF32(in[i]);
}

__attribute__((target("avx2,fma"))) void widenAvx2(const uint16_t* in, float* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    _mm256_storeu_ps(out + i, _mm256_castsi256_ps(_mm256_slli_epi32(w, 16)));
  }
  for (; i < n; ++i) out[i] = bf16ToF32(in[i]);
}

float scaleAt(const uint8_t* scales, uint16_t scaleDtype, uint64_t index) {
  if (scaleDtype == kScaleF16) {
    uint16_t h;
    std::memcpy(&h, scales + index * 2, 2);
    return f16ToF32(h);
  }
  float f;
  std::memcpy(&f, scales + index * 4, 4);
  return f;
}

// Weight = (code - zero point) * block scale, the same expression on both paths.
void dequantQ8Portable(const uint8_t* codes, float scale, int zp, float* out) {
  for (int c = 0; c < 32; ++c) out[c] = static_cast<float>(static_cast<int>(codes[c]) - zp) * scale;
}

__attribute__((target("avx2,fma"))) void dequantQ8Avx2(const uint8_t* codes, float scale, int zp, float* out) {
  const __m256i z = _mm256_set1_epi32(zp);
  const __m256 s = _mm256_set1_ps(scale);
  for (int c = 0; c < 32; c += 8) {
    const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + c)));
    _mm256_storeu_ps(out + c, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(v, z)), s));
  }
}

// q4: in each block of 32 columns, byte j holds column j in its low nibble and column
// j + 16 in its high nibble (the pack writer's order), so unpacking needs no interleave.
void dequantQ4Portable(const uint8_t* codes, float scale, int zp, float* out) {
  for (int j = 0; j < 16; ++j) {
    out[j] = static_cast<float>(static_cast<int>(codes[j] & 0x0F) - zp) * scale;
    out[j + 16] = static_cast<float>(static_cast<int>(codes[j] >> 4) - zp) * scale;
  }
}

__attribute__((target("avx2,fma"))) void dequantQ4Avx2(const uint8_t* codes, float scale, int zp, float* out) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
  const __m128i mask = _mm_set1_epi8(0x0F);
  const __m128i lo = _mm_and_si128(bytes, mask);
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), mask);
  const __m256i z = _mm256_set1_epi32(zp);
  const __m256 s = _mm256_set1_ps(scale);
  const __m128i parts[4] = {lo, _mm_srli_si128(lo, 8), hi, _mm_srli_si128(hi, 8)};  // columns 0..7, ..., 24..31
  for (int p = 0; p < 4; ++p) {
    const __m256i v = _mm256_cvtepu8_epi32(parts[p]);
    _mm256_storeu_ps(out + 8 * p, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(v, z)), s));
  }
}

bool useAvx2() { return cpuHasAvx2() && gForcePortable.load(std::memory_order_relaxed) != 1; }
bool useAvx512() { return cpuHasAvx512() && gForcePortable.load(std::memory_order_relaxed) == 0; }

// Fused dequantise-and-dot for a few input rows (decode and short blocks): the same
// per-element operations in the same order as dequantRow followed by dotF32, so the
// results are identical, without writing the dequantised row to memory.
// F16C widening of one half: exact, like f16ToF32.
__attribute__((target("avx2,fma,f16c"))) inline float scaleAvx(const uint8_t* scales, uint16_t scaleDtype, uint64_t i) {
  if (scaleDtype == kScaleF16) {
    uint16_t h;
    std::memcpy(&h, scales + i * 2, 2);
    return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(h)));
  }
  float f;
  std::memcpy(&f, scales + i * 4, 4);
  return f;
}

template <int kRows, uint16_t kEncoding>
__attribute__((target("avx2,fma,f16c"))) void fusedRowAvx2(const uint8_t* base, const Qx11Tensor& w, uint64_t row,
                                                           const float* const* x, float* out) {
  const uint64_t cols = w.shape[1];
  const uint64_t blocks = cols / 32;
  __m256 acc[kRows][4];
  #pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r) {
    #pragma GCC unroll 8
    for (int j = 0; j < 4; ++j) acc[r][j] = _mm256_setzero_ps();
  }
  const __m256i z = _mm256_set1_epi32(w.zeroPoint);
  const uint8_t* scales = base + w.scalesOffset;
  const uint16_t scaleDtype = w.scaleDtype;
  const uint16_t* raw = reinterpret_cast<const uint16_t*>(base + w.offset) + row * cols;
  const uint8_t* codes8 = base + w.codesOffset + row * cols;
  const uint8_t* codes4 = base + w.codesOffset + row * (cols / 2);
  const __m128i mask = _mm_set1_epi8(0x0F);
  const __m128i z8 = _mm_set1_epi8(static_cast<char>(w.zeroPoint));
  for (uint64_t b = 0; b < blocks; ++b) {
    __m256 wv[4];
    if constexpr (kEncoding == kEncRaw) {
      #pragma GCC unroll 8
      for (int j = 0; j < 4; ++j) {
        const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + b * 32 + 8 * j)));
        wv[j] = _mm256_castsi256_ps(_mm256_slli_epi32(v, 16));
      }
    } else if constexpr (kEncoding == kEncBlkq8) {
      const __m256 s = _mm256_set1_ps(scaleAvx(scales, scaleDtype, row * blocks + b));
      #pragma GCC unroll 8
      for (int j = 0; j < 4; ++j) {
        const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes8 + b * 32 + 8 * j)));
        wv[j] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(v, z)), s);
      }
    } else {
      const __m256 s = _mm256_set1_ps(scaleAvx(scales, scaleDtype, row * blocks + b));
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes4 + b * 16));
      // code - zero fits a signed byte for q4: subtract before widening.
      const __m128i lo = _mm_sub_epi8(_mm_and_si128(bytes, mask), z8);
      const __m128i hi = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(bytes, 4), mask), z8);
      wv[0] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(lo)), s);
      wv[1] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(lo, 8))), s);
      wv[2] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(hi)), s);
      wv[3] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(hi, 8))), s);
    }
    #pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) {
      const float* xr = x[r] + b * 32;
      #pragma GCC unroll 8
      for (int j = 0; j < 4; ++j) acc[r][j] = _mm256_fmadd_ps(_mm256_loadu_ps(xr + 8 * j), wv[j], acc[r][j]);
    }
  }
  #pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r) {
    alignas(32) float lanes[4][8];
    #pragma GCC unroll 8
    for (int j = 0; j < 4; ++j) _mm256_store_ps(lanes[j], acc[r][j]);
    out[r] = reduceLanes(lanes);
  }
}

template <int kRows>
void fusedRow(const uint8_t* base, const Qx11Tensor& w, uint64_t row, const float* const* x, float* out) {
  if (w.encoding == kEncRaw) fusedRowAvx2<kRows, kEncRaw>(base, w, row, x, out);
  else if (w.encoding == kEncBlkq8) fusedRowAvx2<kRows, kEncBlkq8>(base, w, row, x, out);
  else fusedRowAvx2<kRows, kEncBlkq4>(base, w, row, x, out);
}

// One input row against one weight row with 16-lane registers: the low and high halves
// of each register are two of the four 8-lane accumulators of fusedRowAvx2, so every
// lane sees the same operations in the same order. Half as many instructions per block;
// q4 weights come from a 16-entry table per block, each entry (code - zero) * scale.
// GCC 12 warns about the deliberately undefined pass-through operand inside its own
// AVX-512 intrinsics; the warning is about the header, not this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <uint16_t kEncoding>
__attribute__((target("avx512f,avx2,fma,f16c"))) float fusedRowAvx512(const uint8_t* base, const Qx11Tensor& w,
                                                                       uint64_t row, const float* x) {
  const uint64_t cols = w.shape[1];
  const uint64_t blocks = cols / 32;
  __m512 acc01 = _mm512_setzero_ps(), acc23 = _mm512_setzero_ps();
  const __m512i z = _mm512_set1_epi32(w.zeroPoint);
  const uint8_t* scales = base + w.scalesOffset;
  const uint16_t scaleDtype = w.scaleDtype;
  const uint16_t* raw = reinterpret_cast<const uint16_t*>(base + w.offset) + row * cols;
  const uint8_t* codes8 = base + w.codesOffset + row * cols;
  const uint8_t* codes4 = base + w.codesOffset + row * (cols / 2);
  const __m512 q4Values = _mm512_cvtepi32_ps(_mm512_sub_epi32(
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), z));
  const __m128i mask = _mm_set1_epi8(0x0F);
  for (uint64_t b = 0; b < blocks; ++b) {
    __m512 w01, w23;
    if constexpr (kEncoding == kEncRaw) {
      const __m512i v01 = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + b * 32)));
      const __m512i v23 = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + b * 32 + 16)));
      w01 = _mm512_castsi512_ps(_mm512_slli_epi32(v01, 16));
      w23 = _mm512_castsi512_ps(_mm512_slli_epi32(v23, 16));
    } else if constexpr (kEncoding == kEncBlkq8) {
      const __m512 s = _mm512_set1_ps(scaleAvx(scales, scaleDtype, row * blocks + b));
      const __m512i v01 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes8 + b * 32)));
      const __m512i v23 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes8 + b * 32 + 16)));
      w01 = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(v01, z)), s);
      w23 = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(v23, z)), s);
    } else {
      const __m512 table = _mm512_mul_ps(q4Values, _mm512_set1_ps(scaleAvx(scales, scaleDtype, row * blocks + b)));
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes4 + b * 16));
      w01 = _mm512_permutexvar_ps(_mm512_cvtepu8_epi32(_mm_and_si128(bytes, mask)), table);
      w23 = _mm512_permutexvar_ps(_mm512_cvtepu8_epi32(_mm_and_si128(_mm_srli_epi16(bytes, 4), mask)), table);
    }
    acc01 = _mm512_fmadd_ps(_mm512_loadu_ps(x + b * 32), w01, acc01);
    acc23 = _mm512_fmadd_ps(_mm512_loadu_ps(x + b * 32 + 16), w23, acc23);
  }
  alignas(64) float lanes[4][8];
  _mm512_store_ps(lanes[0], acc01);
  _mm512_store_ps(lanes[2], acc23);
  return reduceLanes(lanes);
}
#pragma GCC diagnostic pop

float fusedRow512(const uint8_t* base, const Qx11Tensor& w, uint64_t row, const float* x) {
  if (w.encoding == kEncRaw) return fusedRowAvx512<kEncRaw>(base, w, row, x);
  if (w.encoding == kEncBlkq8) return fusedRowAvx512<kEncBlkq8>(base, w, row, x);
  return fusedRowAvx512<kEncBlkq4>(base, w, row, x);
}

// Rows at or above this count take the BLAS path: dequantised weight tiles times the
// block's rows with sgemm (one thread per tile, so the result does not depend on the
// thread count).
constexpr uint32_t kSgemmRows = 32;

}  // namespace

void qx11KernelsForcePortable(bool portable) { gForcePortable.store(portable ? 1 : 0); }
void qx11KernelsForceAvx2(bool avx2) { gForcePortable.store(avx2 ? 2 : 0); }

float dotF32(const float* a, const float* b, uint32_t n) { return useAvx2() ? dotAvx2(a, b, n) : dotPortable(a, b, n); }

void widenBf16(const uint16_t* in, float* out, size_t n) {
  if (useAvx2()) widenAvx2(in, out, n);
  else widenPortable(in, out, n);
}

void dequantRow(const uint8_t* base, const Qx11Tensor& w, uint64_t row, float* out) {
  const uint64_t cols = w.shape[1];
  if (w.encoding == kEncRaw) {
    widenBf16(reinterpret_cast<const uint16_t*>(base + w.offset) + row * cols, out, cols);
    return;
  }
  const bool avx = useAvx2();
  const uint8_t* scales = base + w.scalesOffset;
  const uint64_t blocks = cols / 32;
  const int zp = w.zeroPoint;
  if (w.encoding == kEncBlkq8) {
    const uint8_t* codes = base + w.codesOffset + row * cols;
    for (uint64_t b = 0; b < blocks; ++b) {
      const float s = scaleAt(scales, w.scaleDtype, row * blocks + b);
      if (avx) dequantQ8Avx2(codes + b * 32, s, zp, out + b * 32);
      else dequantQ8Portable(codes + b * 32, s, zp, out + b * 32);
    }
  } else {
    const uint8_t* codes = base + w.codesOffset + row * (cols / 2);
    for (uint64_t b = 0; b < blocks; ++b) {
      const float s = scaleAt(scales, w.scaleDtype, row * blocks + b);
      if (avx) dequantQ4Avx2(codes + b * 16, s, zp, out + b * 32);
      else dequantQ4Portable(codes + b * 16, s, zp, out + b * 32);
    }
  }
}

void gemmRows(CpuDevice& device, const uint8_t* base, const Qx11Tensor& w, const float* in, uint32_t rows, float* out,
              size_t outStride) {
  const uint64_t n = w.shape[0];
  const uint32_t k = static_cast<uint32_t>(w.shape[1]);
  if (rows >= kSgemmRows) {
    static const bool single = [] {
      openblas_set_num_threads(1);
      return true;
    }();
    (void)single;
    constexpr uint64_t kBlasTile = 64;
    const uint64_t tiles = (n + kBlasTile - 1) / kBlasTile;
    device.parallelFor(tiles, [&](size_t t0, size_t t1) {
      std::vector<float> tile(kBlasTile * k);
      for (size_t t = t0; t < t1; ++t) {
        const uint64_t first = t * kBlasTile;
        const uint64_t count = std::min<uint64_t>(kBlasTile, n - first);
        for (uint64_t j = 0; j < count; ++j) dequantRow(base, w, first + j, tile.data() + j * k);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(count),
                    static_cast<int>(k), 1.0f, in, static_cast<int>(k), tile.data(), static_cast<int>(k), 0.0f,
                    out + first, static_cast<int>(outStride));
      }
    });
    return;
  }
  if (useAvx2() && k % 32 == 0 && rows <= 2) {
    // Small products are not worth waking the pool; the split never changes results.
    const size_t parts = n * k < (size_t{1} << 17) ? 1 : n;
    const bool wide = useAvx512();
    auto run = [&](size_t j0, size_t j1) {
      const float* x[2] = {in, in + k};
      float y[2];
      if (rows == 1 && wide) {
        for (size_t j = j0; j < j1; ++j) out[j] = fusedRow512(base, w, j, in);
        return;
      }
      for (size_t j = j0; j < j1; ++j) {
        if (rows == 1) {
          fusedRow<1>(base, w, j, x, y);
        } else {
          fusedRow<2>(base, w, j, x, y);
          out[outStride + j] = y[1];
        }
        out[j] = y[0];
      }
    };
    if (parts == 1) run(0, n);
    else device.parallelFor(n, run);
    return;
  }
  // Tiles of weight rows: each tile is dequantised once and reused for every input row.
  constexpr uint64_t kTile = 16;
  const uint64_t tiles = (n + kTile - 1) / kTile;
  device.parallelFor(tiles, [&](size_t t0, size_t t1) {
    std::vector<float> tile(kTile * k);
    for (size_t t = t0; t < t1; ++t) {
      const uint64_t first = t * kTile;
      const uint64_t count = std::min<uint64_t>(kTile, n - first);
      for (uint64_t j = 0; j < count; ++j) dequantRow(base, w, first + j, tile.data() + j * k);
      for (uint32_t r = 0; r < rows; ++r) {
        const float* x = in + static_cast<size_t>(r) * k;
        float* y = out + r * outStride + first;
        for (uint64_t j = 0; j < count; ++j) y[j] = dotF32(x, tile.data() + j * k, k);
      }
    }
  });
}

namespace {

// One query row against a list of cache slots: scores scaled by 1/sqrt(D), softmax
// with the maximum subtracted, values summed in slot order.
void attendRows(CpuDevice& device, const uint16_t* q, const uint16_t* kLayer, const uint16_t* vLayer, uint32_t qHeads,
                uint32_t kvHeads, uint32_t D, uint32_t rows, const std::function<void(uint32_t, std::vector<uint32_t>&)>& slotsOf,
                float* out) {
  const uint32_t group = qHeads / kvHeads;
  const size_t kvDim = static_cast<size_t>(kvHeads) * D;
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  device.parallelFor(static_cast<size_t>(rows) * qHeads, [&](size_t w0, size_t w1) {
    std::vector<float> qf(D), kf(D), acc(D), scores;
    std::vector<uint32_t> slots;
    for (size_t w = w0; w < w1; ++w) {
      const uint32_t r = static_cast<uint32_t>(w / qHeads);
      const uint32_t h = static_cast<uint32_t>(w % qHeads);
      const uint32_t kvh = h / group;
      slots.clear();
      slotsOf(r, slots);
      widenBf16(q + (static_cast<size_t>(r) * qHeads + h) * D, qf.data(), D);
      scores.resize(slots.size());
      float best = -INFINITY;
      for (size_t j = 0; j < slots.size(); ++j) {
        widenBf16(kLayer + slots[j] * kvDim + static_cast<size_t>(kvh) * D, kf.data(), D);
        const float s = dotF32(qf.data(), kf.data(), D) * scale;
        scores[j] = s;
        best = std::max(best, s);
      }
      float sum = 0.0f;
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (size_t j = 0; j < slots.size(); ++j) {
        const float e = expf(scores[j] - best);
        sum += e;
        widenBf16(vLayer + slots[j] * kvDim + static_cast<size_t>(kvh) * D, kf.data(), D);
        for (uint32_t d = 0; d < D; ++d) acc[d] += e * kf[d];
      }
      float* o = out + (static_cast<size_t>(r) * qHeads + h) * D;
      for (uint32_t d = 0; d < D; ++d) o[d] = acc[d] / sum;
    }
  });
}

}  // namespace

void attentionRows(CpuDevice& device, const uint16_t* q, const uint16_t* kLayer, const uint16_t* vLayer,
                   uint32_t qHeads, uint32_t kvHeads, uint32_t D, uint32_t first, uint32_t rows, bool causal,
                   float* out) {
  attendRows(device, q, kLayer, vLayer, qHeads, kvHeads, D, rows,
             [&](uint32_t r, std::vector<uint32_t>& slots) {
               const uint32_t len = causal ? first + r + 1 : first + rows;
               for (uint32_t j = 0; j < len; ++j) slots.push_back(j);
             },
             out);
}

void attentionRowsTree(CpuDevice& device, const uint16_t* q, const uint16_t* kLayer, const uint16_t* vLayer,
                       uint32_t qHeads, uint32_t kvHeads, uint32_t D, uint32_t first, uint32_t rows,
                       const uint32_t* const* paths, const uint32_t* pathLengths, float* out) {
  attendRows(device, q, kLayer, vLayer, qHeads, kvHeads, D, rows,
             [&](uint32_t r, std::vector<uint32_t>& slots) {
               for (uint32_t j = 0; j < first; ++j) slots.push_back(j);
               for (uint32_t k = 0; k < pathLengths[r]; ++k) slots.push_back(first + paths[r][k]);
             },
             out);
}

uint32_t argmaxChecked(const float* v, uint32_t n, bool* nonFinite) {
  uint32_t best = 0;
  bool bad = false;
  for (uint32_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) bad = true;
    if (i > 0 && v[i] > v[best]) best = i;
  }
  if (nonFinite) *nonFinite = bad;
  return best;
}

}  // namespace qx11
