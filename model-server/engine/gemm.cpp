#include "model-server/engine/gemm.hpp"

#include <vector>

#include "model-server/engine/bf16.hpp"
#include "model-server/engine/cpu_device.hpp"
#include "model-server/engine/cpu_kernels.hpp"
#include "model-server/engine/pack.hpp"
#include "model-server/engine/qx11_error.hpp"
#include "model-server/engine/tops.hpp"

namespace qx11 {
namespace {
[[noreturn]] void die(const std::string& m) { qx11Fail("qx11-runtime", m); }
}  // namespace

Qx11Gemm qx11LoadGemm(CpuDevice* device) {
  if (!device) die("no Metal device");
  Qx11Gemm g;
  g.device = device;
  g.queue = device;
  qx11TopsCompile(g);
  return g;
}

void qx11ProjectPipe(const Qx11Gemm&, const Qx11Tensor& t, uint32_t batch) {
  if (batch < 1 || batch > 16) die("batch out of 1..16");
  if (t.rank != 2 || t.shape[1] % 32 != 0) die("projection shape");
  if (t.encoding == kEncBlkq4) {
    if (t.dtype != kDtypeU8 || !t.codesOffset || !t.scalesOffset) die("blkq4 projection planes missing");
    if (t.scaleDtype != kScaleF16 && t.scaleDtype != kScaleF32) die("blkq4 scale dtype");
    if (t.zeroPoint != 7 && t.zeroPoint != 8) die("blkq4 zero point");
  } else if (t.encoding == kEncRaw) {
    if (t.dtype != kDtypeBf16) die("raw projection not bf16");
  } else if (t.encoding == kEncBlkq8) {
    if (t.dtype != kDtypeU8 || !t.codesOffset || !t.scalesOffset) die("blkq projection planes missing");
    if (t.scaleDtype != kScaleF16 && t.scaleDtype != kScaleF32) die("blkq8 scale dtype");
  } else {
    die("unknown storage encoding");
  }
}

void qx11Project(Qx11Gemm& gemm, const Qx11Pack& pack, const Qx11Tensor& t, const uint16_t* x, size_t xValues,
                 float* y, size_t yValues, uint32_t batch) {
  const Qx11Tensor* tensors[1] = {&t};
  const uint32_t zero[1] = {0};
  qx11ProjectN(gemm, pack, tensors, zero, zero, 1, x, xValues, y, yValues, batch);
}

void qx11ProjectN(Qx11Gemm& gemm, const Qx11Pack& pack, const Qx11Tensor* const* tensors, const uint32_t* yRowOffsets,
                  const uint32_t* xColOffsets, uint32_t count, const uint16_t* x, size_t xValues, float* y,
                  size_t yValues, uint32_t batch) {
  if (count < 1 || count > 4) die("project batch of 1..4");
  for (uint32_t i = 0; i < count; ++i) {
    qx11ProjectPipe(gemm, *tensors[i], batch);
    if (tensors[i]->encoding != tensors[0]->encoding) die("project batch must share storage encoding");
    if (tensors[i]->shape[1] != tensors[0]->shape[1]) die("project batch must share cols");
    if (yRowOffsets[i] % 16 != 0) die("Y row offset must be 16-aligned");
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (uint64_t{batch} * (xColOffsets[i] + tensors[i]->shape[1]) > xValues) die("X buffer too small");
    if (uint64_t{batch} * (yRowOffsets[i] + tensors[i]->shape[0]) > yValues) die("Y buffer too small");
  }
  const uint64_t t0 = qx11NowNs();
  for (uint32_t i = 0; i < count; ++i) {
    const Qx11Tensor& t = *tensors[i];
    const uint32_t k = static_cast<uint32_t>(t.shape[1]);
    const uint64_t n = t.shape[0];
    std::vector<float> rows(static_cast<size_t>(batch) * k), out(static_cast<size_t>(batch) * n);
    for (uint32_t b = 0; b < batch; ++b) {
      for (uint32_t c = 0; c < k; ++c) rows[size_t{b} * k + c] = bf16ToF32(x[(size_t{xColOffsets[i]} + c) * batch + b]);
    }
    gemmRows(*gemm.device, pack.addr, t, rows.data(), batch, out.data(), n);
    for (uint32_t b = 0; b < batch; ++b) {
      for (uint64_t j = 0; j < n; ++j) y[(yRowOffsets[i] + j) * batch + b] = out[b * n + j];
    }
  }
  if (gemm.timing) {
    gemm.lastWallNs = qx11NowNs() - t0;
    gemm.lastGpuTime = gemm.lastWallNs;
  }
}

}  // namespace qx11
