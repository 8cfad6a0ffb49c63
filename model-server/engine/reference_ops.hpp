// Host reference operations of the model: RMS norm, rotary embedding, SwiGLU, argmax
// and bf16 rounding, each defined to the bit. The host token forward and the RoPE table
// of the decoding step are built from them; the fast kernels are checked against them.
//
//   std::vector<uint16_t> out(n);
//   qx11RmsNorm(x.data(), w.data(), n, 1e-6f, out.data());
//   qx11Rope(q.data(), heads, headDim, position, 5000000.0f);
#pragma once

#include <cstdint>

namespace qx11 {

// The rotary base every pack uses; the topology's ropeTheta is kept but not consulted.
inline constexpr float kRopeBase = 5000000.0f;
inline constexpr float kRmsEps = 1e-6f;

// Refuses widths above 4096 ("qx11-elementwise: RMSNorm width N beyond one threadgroup").
void qx11RmsNorm(const uint16_t* x, const uint16_t* w, uint32_t width, float eps, uint16_t* out);
float simdSum32(float* a);
void qx11RopeTable(float* out, uint32_t headDim, float base);
void qx11RopePre(uint16_t* x, uint32_t heads, uint32_t headDim, uint32_t position, const float* invFreq);
void qx11Rope(uint16_t* x, uint32_t heads, uint32_t headDim, uint32_t position, float base);
void qx11SwiGlu(const uint16_t* gate, const uint16_t* up, uint32_t n, uint16_t* out);
uint32_t qx11Argmax(const float* v, uint32_t n);

}  // namespace qx11
