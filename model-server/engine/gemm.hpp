// Projection "pipelines" on the CPU: Qx11Gemm stands for the device, its queue and the
// projection kernels. Choosing a pipeline is a check of the tensor's storage; running
// one is a call into the row GEMM of cpu_kernels, completed before the call returns.
//
//   Qx11Gemm gemm = qx11LoadGemm(&device);
//   qx11ProjectN(gemm, pack, tensors, yRows, xCols, 3, X, xLen, Y, yLen, batch);
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx11 {

class CpuDevice;
struct Qx11Pack;
struct Qx11Tensor;

struct Qx11Gemm {
  CpuDevice* device = nullptr;
  const void* queue = nullptr;  // identity of the gemm's queue (residency attachment)
  bool topsReady = false;  // the TensorOps lane (tops.hpp) is available
  uint32_t topsSgQ8 = 4;
  uint32_t topsFlush = 0;
  bool timing = false;
  uint64_t lastWallNs = 0;
  uint64_t lastGpuTime = 0;
};

// "qx11-runtime: no Metal device" without a device (the CPU device stands in for it).
Qx11Gemm qx11LoadGemm(CpuDevice* device);

// The checks of pipeline choice for a tensor at a batch width ("qx11-runtime: ...").
void qx11ProjectPipe(const Qx11Gemm& gemm, const Qx11Tensor& tensor, uint32_t batch);

// Activations are batch-innermost: X element (column k, item b) at k * batch + b, Y
// element (row n, item b) at n * batch + b. Offsets count columns (X) and rows (Y).
void qx11Project(Qx11Gemm& gemm, const Qx11Pack& pack, const Qx11Tensor& tensor, const uint16_t* x, size_t xValues,
                 float* y, size_t yValues, uint32_t batch);
void qx11ProjectN(Qx11Gemm& gemm, const Qx11Pack& pack, const Qx11Tensor* const* tensors, const uint32_t* yRowOffsets,
                  const uint32_t* xColOffsets, uint32_t count, const uint16_t* x, size_t xValues, float* y,
                  size_t yValues, uint32_t batch);

}  // namespace qx11
