// The TensorOps projection lane: groups of one to three projections that share one
// input (q/k/v, gate/up, a single o, down or head) computed as one product, with the
// split-K plan of the GPU lane. On the CPU the lane runs the same row GEMM as every
// other path, so its answers equal the plain projections; the split count only sets how
// many dispatches a group reports and how large its partials buffer must be.
//
//   const Qx11Tensor* qkv[] = {L.q, L.k, L.v};
//   qx11EncTops(gemm, pack.addr, qkv, 3, x, rows, y, nullptr);   // y: rows x (q+k+v) floats
#pragma once

#include <cstdint>

namespace qx11 {

struct Qx11Gemm;
struct Qx11Pack;
struct Qx11Tensor;

struct Qx11TopsGroup {
  const Qx11Tensor* segs[3] = {nullptr, nullptr, nullptr};
  uint32_t count = 0, N = 0, K = 0, end0 = 0, end1 = 0;
  uint16_t encoding = 0;
};

// Reads QX11_TOPS_SG_Q8 (2 or 4, default 4) and QX11_TOPS_FLUSH, marks the lane ready and
// prints its "qx11-tops:" line. Failures throw Qx11Error with prefix "qx11-tops".
void qx11TopsCompile(Qx11Gemm& gemm);
bool qx11TopsFor(const Qx11Gemm& gemm, const Qx11Pack& pack);
uint32_t qx11TopsSplits(uint16_t encoding, uint32_t N, uint32_t K);
Qx11TopsGroup qx11TopsMakeGroup(const Qx11Tensor* const* segments, uint32_t count);
uint64_t qx11TopsPartsBytes(const Qx11Tensor* const* segments, uint32_t count, uint32_t width);
uint64_t qx11TopsPackPartsBytes(const Qx11Pack& pack, uint32_t width);
uint32_t qx11TopsDispatches(const Qx11Tensor* const* segments, uint32_t count);
// x: width rows of K floats; y: width rows of N floats (segments side by side).
// Returns the dispatches the group records (1, or 2 with split-K).
uint32_t qx11EncTops(Qx11Gemm& gemm, const uint8_t* weights, const Qx11Tensor* const* segments, uint32_t count,
                     const float* x, uint32_t width, float* y, float* partials);

}  // namespace qx11
