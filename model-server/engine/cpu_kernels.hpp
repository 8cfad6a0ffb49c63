// The CPU kernels behind the projections, the output head and attention.
//
// Every reduction runs in one fixed order (four 8-lane accumulators over blocks of 32,
// then a fixed lane tree, then the tail in index order), both in the AVX2+FMA path and
// in the portable path, so results are identical on every x86-64 machine and for every
// thread count. Work is split across threads by output rows only. SIMD is chosen at run
// time (cpuid); the build never targets the build machine's CPU.
//
//   std::vector<float> x(rows * K);
//   widenBf16(bf16Rows, x.data(), x.size());
//   gemmRows(device, pack.buffer, *layer.q, x.data(), rows, out.data());
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx11 {

class CpuDevice;
struct Qx11Tensor;

// Forces the portable kernels (tests compare both paths).
void qx11KernelsForcePortable(bool portable);
// Caps the SIMD at AVX2 (tests compare the AVX-512 GEMV with it).
void qx11KernelsForceAvx2(bool avx2);

float dotF32(const float* a, const float* b, uint32_t n);
void widenBf16(const uint16_t* in, float* out, size_t n);

// Writes row `row` of a projection or head tensor (raw bf16, BLKQ q8 or q4) as floats.
void dequantRow(const uint8_t* packBase, const Qx11Tensor& w, uint64_t row, float* out);

// out[r * outStride + n] = sum_k in[r * K + k] * W[n][k] for r < rows, n < N (W is [N, K]).
void gemmRows(CpuDevice& device, const uint8_t* packBase, const Qx11Tensor& w, const float* in, uint32_t rows,
              float* out, size_t outStride);

// Causal (or full) grouped-query attention of `rows` query rows at positions
// first .. first + rows - 1 over one layer's cache (bf16, [position][kvHeads * D]).
// Query head h reads kv head h / (qHeads / kvHeads); scores are scaled by 1/sqrt(D).
// Row r attends to positions 0 .. first + r (causal) or 0 .. first + rows - 1.
// q: rows x qHeads x D bf16; out: rows x qHeads x D floats.
void attentionRows(CpuDevice& device, const uint16_t* q, const uint16_t* kLayer, const uint16_t* vLayer,
                   uint32_t qHeads, uint32_t kvHeads, uint32_t headDim, uint32_t first, uint32_t rows, bool causal,
                   float* out);

// Tree attention: row r attends to positions 0 .. first - 1 and to the block slots
// first + k for the rows k listed in paths[r] (pathLengths[r] entries, ascending).
void attentionRowsTree(CpuDevice& device, const uint16_t* q, const uint16_t* kLayer, const uint16_t* vLayer,
                       uint32_t qHeads, uint32_t kvHeads, uint32_t headDim, uint32_t first, uint32_t rows,
                       const uint32_t* const* paths, const uint32_t* pathLengths, float* out);

// Index of the largest value (first on ties); nonFinite is set when any value is
// an infinity or NaN.
uint32_t argmaxChecked(const float* v, uint32_t n, bool* nonFinite);

}  // namespace qx11
