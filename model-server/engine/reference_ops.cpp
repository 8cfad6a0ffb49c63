#include "model-server/engine/reference_ops.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "model-server/engine/bf16.hpp"
#include "model-server/engine/qx11_error.hpp"

namespace qx11 {

float simdSum32(float* a) {
  // The xor-butterfly order of a 32-lane sum: every round reads the previous round.
  for (uint32_t d = 1; d <= 16; d <<= 1) {
    float next[32];
    for (uint32_t i = 0; i < 32; ++i) next[i] = a[i] + a[i ^ d];
    for (uint32_t i = 0; i < 32; ++i) a[i] = next[i];
  }
  return a[0];
}

void qx11RmsNorm(const uint16_t* x, const uint16_t* w, uint32_t n, float eps, uint16_t* out) {
  const uint32_t lanes = (n + 3) / 4;
  if (lanes > 1024) {
    qx11Fail("qx11-elementwise", "RMSNorm width " + std::to_string(n) + " beyond one threadgroup");
  }
  float groupSums[32] = {};
  if (lanes >= 1) {
    const uint32_t groups = (lanes + 31) / 32;
    for (uint32_t g = 0; g < groups; ++g) {
      float lane[32];
      for (uint32_t j = 0; j < 32; ++j) {
        float acc = 0.0f;
        for (uint32_t k = 0; k < 4; ++k) {
          const uint32_t t = g * 128 + j * 4 + k;
          const float v = t < n ? bf16ToF32(x[t]) : 0.0f;
          acc = std::fma(v, v, acc);
        }
        lane[j] = acc;
      }
      groupSums[g] = simdSum32(lane);
    }
  }
  const float total = simdSum32(groupSums);
  if (n == 0) return;
  const float mean = total / static_cast<float>(n);
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(mean + eps)));
  for (uint32_t i = 0; i < n; ++i) {
    const float scaled = roundBf16(scale * bf16ToF32(x[i]));
    out[i] = f32ToBf16(scaled * bf16ToF32(w[i]));
  }
}

void qx11RopeTable(float* out, uint32_t headDim, float base) {
  if (headDim < 2) return;
  const float l2 = static_cast<float>(std::log2(static_cast<double>(base)));
  const uint32_t n = headDim / 2;
  for (uint32_t i = 0; i < n; ++i) {
    const float e = (-static_cast<float>(i) / static_cast<float>(n)) * l2;
    out[i] = exp2f(e);
  }
}

void qx11RopePre(uint16_t* x, uint32_t heads, uint32_t headDim, uint32_t position, const float* invFreq) {
  if (heads == 0 || headDim < 2) return;
  const uint32_t half = headDim / 2;
  const float pf = static_cast<float>(position);
  for (uint32_t h = 0; h < heads; ++h) {
    uint16_t* head = x + static_cast<size_t>(h) * headDim;
    for (uint32_t i = 0; i < half; ++i) {
      const float theta = invFreq[i] * pf;
      const float c = static_cast<float>(std::cos(static_cast<double>(theta)));
      const float s = static_cast<float>(std::sin(static_cast<double>(theta)));
      const float a = bf16ToF32(head[i]);
      const float b = bf16ToF32(head[i + half]);
      const float first = (a * c) - (s * b);
      const float second = (a * s) + (c * b);
      head[i] = f32ToBf16(first);
      head[i + half] = f32ToBf16(second);
    }
  }
}

void qx11Rope(uint16_t* x, uint32_t heads, uint32_t headDim, uint32_t position, float base) {
  if (headDim < 2) {
    qx11RopePre(x, heads, headDim, position, nullptr);
    return;
  }
  std::vector<float> table(headDim / 2);
  qx11RopeTable(table.data(), headDim, base);
  qx11RopePre(x, heads, headDim, position, table.data());
}

void qx11SwiGlu(const uint16_t* gate, const uint16_t* up, uint32_t n, uint16_t* out) {
  for (uint32_t i = 0; i < n; ++i) {
    const float g = bf16ToF32(gate[i]);
    const float e = roundBf16(expf(std::fabs(g)));
    const float q = roundBf16(e + 1.0f);
    const float r = roundBf16(1.0f / q);
    const float sigma = g < 0.0f ? r : roundBf16(1.0f - r);
    const float s = roundBf16(g * sigma);
    out[i] = f32ToBf16(s * bf16ToF32(up[i]));
  }
}

uint32_t qx11Argmax(const float* v, uint32_t n) {
  uint32_t best = 0;
  for (uint32_t i = 1; i < n; ++i) {
    if (v[i] > v[best]) best = i;
  }
  return best;
}

}  // namespace qx11
