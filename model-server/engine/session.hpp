// A model session: the pack and projection kernels it runs on, its geometry, the bf16
// key/value cache of every layer ([layer][position][kvHeads * headDim]) and the number
// of positions already written. Every way of running the model (the host token forward
// here, the decoding step, the wide prefill) reads and writes the same cache and
// position. qx11ForwardTokens is the exact reference path: layer arithmetic with the
// host reference operations, projections rounded to bf16.
//
//   Qx11Session s;
//   qx11SessionInit(s, pack, gemm, 4096, GeometryProfile::production());
//   qx11ForwardTokens(s, ids.data(), ids.size(), qx11MetalAttention(s), nullptr, 0);
#pragma once

#include <cstdint>
#include <vector>

#include "model-server/engine/cpu_device.hpp"
#include "model-server/engine/geometry_profile.hpp"

namespace qx11 {

struct Qx11Pack;
struct Qx11Geometry;
struct Qx11Gemm;
struct Qx11Tensor;
struct Qx11Session;
struct QxLora;

using Qx11AttentionFn = void (*)(Qx11Session* session, uint32_t layer, const uint16_t* query, uint32_t seqLen,
                                 float* out);

struct Qx11Session {
  Qx11Pack* pack = nullptr;
  Qx11Gemm* gemm = nullptr;
  const Qx11Geometry* geometry = nullptr;
  QxLora* adapter = nullptr;  // applied to every projection when set; not owned
  GeometryProfile lane;  // the geometry this session was admitted under
  uint32_t maxSeq = 0;
  uint32_t position = 0;
  CpuBuffer kCache, vCache;
  uint16_t* kCacheData = nullptr;
  uint16_t* vCacheData = nullptr;
  CpuBuffer xStage, yStage;  // projection staging, batch-innermost
  bool attentionReady = false;
  uint64_t projectNs = 0;
  uint64_t attentionNs = 0;
  std::vector<uint16_t> x, h, q, kv, attn, gate, up, act, logitsBf16;
  std::vector<float> logits;
};

// Binds the session to a pack loaded with a device and to the gemm; refuses packs
// outside the lane's geometry ("qx11-forward: ..."). maxSeq is the cache capacity.
void qx11SessionInit(Qx11Session& session, Qx11Pack& pack, Qx11Gemm& gemm, uint32_t maxSeq,
                     const GeometryProfile& lane = GeometryProfile::production());
void qx11SessionFree(Qx11Session& session);

// Appends tokens at position and advances it; logitsOut null: only the last token's
// logits go to session.logits. Refuses ids >= vocab before touching the cache.
void qx11ForwardTokens(Qx11Session& session, const uint32_t* tokens, uint32_t count, Qx11AttentionFn attention,
                       float* logitsOut, uint64_t logitsStride);

// The session's attention callback (the CPU kernel standing in for the GPU one).
Qx11AttentionFn qx11MetalAttention(Qx11Session& session);

uint32_t qx11ArgmaxRow(const float* logits, uint32_t n);

// Byte offset of (layer, position) in a cache, in bf16 elements.
inline size_t qx11CacheIndex(const Qx11Session& s, uint32_t layer, uint32_t position, uint32_t kvDim) {
  return (static_cast<size_t>(layer) * s.maxSeq + position) * kvDim;
}

}  // namespace qx11
