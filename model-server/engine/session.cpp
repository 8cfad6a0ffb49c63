#include "model-server/engine/session.hpp"

#include <algorithm>
#include <cstring>

#include "model-server/engine/bf16.hpp"
#include "model-server/engine/cpu_kernels.hpp"
#include "model-server/engine/gemm.hpp"
#include "model-server/engine/lora.hpp"
#include "model-server/engine/pack.hpp"
#include "model-server/engine/qx11_error.hpp"
#include "model-server/engine/reference_ops.hpp"

namespace qx11 {
namespace {

constexpr uint32_t kChunkRows = 16;

[[noreturn]] void die(const std::string& m) { qx11Fail("qx11-forward", m); }

void cpuAttention(Qx11Session* s, uint32_t layer, const uint16_t* query, uint32_t seqLen, float* out) {
  if (seqLen == 0 || seqLen - 1 >= s->maxSeq) die("seq_lens outside [rows, maxSeq]; kernel would NaN");
  const Qx11Geometry& g = *s->geometry;
  const uint32_t kvDim = g.kvHeads * g.headDim;
  const uint64_t t0 = qx11NowNs();
  attentionRows(*s->gemm->device, query, s->kCacheData + qx11CacheIndex(*s, layer, 0, kvDim),
                s->vCacheData + qx11CacheIndex(*s, layer, 0, kvDim), g.qHeads, g.kvHeads, g.headDim, seqLen - 1, 1,
                true, out);
  s->attentionNs += qx11NowNs() - t0;
}

// Projects `rows` bf16 rows through 1..3 tensors sharing their input width and rounds
// the outputs to bf16 (the reference forward's projection).
void projectToBf16N(Qx11Session& s, const Qx11Tensor* const* tensors, uint32_t n, const uint16_t* const* inputs,
                    const uint32_t* inputWidths, uint16_t* const* outputs, uint32_t rows, uint32_t layer = 0,
                    const uint32_t* loraModules = nullptr) {
  const uint64_t t0 = qx11NowNs();
  uint16_t* xs = s.xStage.as<uint16_t>();
  float* ys = s.yStage.as<float>();
  uint32_t o[3] = {0, 0, 0}, p[3] = {0, 0, 0};
  for (uint32_t k = 1; k < n; ++k) {
    o[k] = o[k - 1] + inputWidths[k - 1];
    p[k] = p[k - 1] + static_cast<uint32_t>(tensors[k - 1]->shape[0]);
  }
  for (uint32_t k = 0; k < n; ++k) {
    for (uint32_t i = 0; i < rows; ++i) {
      for (uint32_t c = 0; c < inputWidths[k]; ++c) xs[(size_t{o[k]} + c) * rows + i] = inputs[k][size_t{i} * inputWidths[k] + c];
    }
  }
  qx11ProjectN(*s.gemm, *s.pack, tensors, p, o, n, xs, s.xStage.size() / 2, ys, s.yStage.size() / 4, rows);
  if (loraModules && s.adapter) {
    for (uint32_t k = 0; k < n; ++k) qx11LoraRefAdd(*s.adapter, layer, loraModules[k], inputs[k], rows, ys + size_t{rows} * p[k]);
  }
  for (uint32_t k = 0; k < n; ++k) {
    const uint64_t outRows = tensors[k]->shape[0];
    for (uint32_t i = 0; i < rows; ++i) {
      for (uint64_t j = 0; j < outRows; ++j) outputs[k][i * outRows + j] = f32ToBf16(ys[(p[k] + j) * rows + i]);
    }
  }
  s.projectNs += qx11NowNs() - t0;
}

const uint16_t* weights(const Qx11Session& s, const Qx11Tensor* t) {
  return reinterpret_cast<const uint16_t*>(s.pack->addr + t->offset);
}

}  // namespace

void qx11SessionInit(Qx11Session& s, Qx11Pack& pack, Qx11Gemm& gemm, uint32_t maxSeq, const GeometryProfile& lane) {
  s.pack = &pack;
  s.gemm = &gemm;
  qx11PackAttachResidency(pack, gemm.queue);
  s.geometry = &pack.geometry;
  s.maxSeq = maxSeq;
  s.lane = lane;
  if (auto why = lane.sessionRefusal(pack.geometry, maxSeq)) die(*why);
  const Qx11Geometry& g = pack.geometry;
  const size_t kvDim = size_t{g.kvHeads} * g.headDim;
  const size_t cacheBytes = size_t{maxSeq} * g.layers * kvDim * 2;
  s.kCache = CpuBuffer(cacheBytes);
  s.vCache = CpuBuffer(cacheBytes);
  if (!s.kCache || !s.vCache) die("kv cache allocation");
  s.kCacheData = s.kCache.as<uint16_t>();
  s.vCacheData = s.vCache.as<uint16_t>();
  const size_t widestIn = std::max<size_t>(3 * size_t{g.hidden}, g.inter);
  const size_t widestOut = std::max<size_t>({size_t{g.hidden} + 2 * kvDim, 2 * size_t{g.inter}, g.vocab});
  s.xStage = CpuBuffer(kChunkRows * widestIn * 2);
  s.yStage = CpuBuffer(kChunkRows * widestOut * 4);
  const size_t rowsHidden = size_t{kChunkRows} * g.hidden;
  s.x.assign(rowsHidden, 0);
  s.h.assign(rowsHidden, 0);
  s.q.assign(rowsHidden, 0);
  s.attn.assign(rowsHidden, 0);
  s.kv.assign(kvDim * 2 * kChunkRows, 0);
  s.gate.assign(size_t{kChunkRows} * g.inter, 0);
  s.up.assign(size_t{kChunkRows} * g.inter, 0);
  s.act.assign(size_t{kChunkRows} * g.inter, 0);
  s.logits.assign(g.vocab, 0.0f);
  s.position = 0;
}

void qx11SessionFree(Qx11Session& s) {
  s.kCache = CpuBuffer();
  s.vCache = CpuBuffer();
  s.xStage = CpuBuffer();
  s.yStage = CpuBuffer();
  s.kCacheData = s.vCacheData = nullptr;
  s.attentionReady = false;
}

Qx11AttentionFn qx11MetalAttention(Qx11Session& s) {
  if (!s.attentionReady) {
    const Qx11Geometry& g = *s.geometry;
    if (g.qHeads % g.kvHeads != 0) die("qHeads not a multiple of kvHeads (GQA group)");
    s.attentionReady = true;
  }
  return &cpuAttention;
}

uint32_t qx11ArgmaxRow(const float* logits, uint32_t n) { return qx11Argmax(logits, n); }

void qx11ForwardTokens(Qx11Session& s, const uint32_t* tokens, uint32_t count, Qx11AttentionFn attention,
                       float* logitsOut, uint64_t logitsStride) {
  if (uint64_t{s.position} + count > s.maxSeq) die("sequence beyond maxSeq");
  if (count == 0) die("empty forward");
  const Qx11Geometry& g = *s.geometry;
  const Qx11Pack& pack = *s.pack;
  // Refuse a bad id before any cache row is written, so a failed request leaves the
  // session as it was.
  for (uint32_t i = 0; i < count; ++i) {
    if (tokens[i] >= g.vocab) die("token id out of vocab");
  }
  const uint32_t P = s.position;
  const uint32_t H = g.hidden, kvDim = g.kvHeads * g.headDim, qDim = g.qHeads * g.headDim;
  for (uint32_t start = 0; start < count; start += kChunkRows) {
    const uint32_t n = std::min(kChunkRows, count - start);
    for (uint32_t r = 0; r < n; ++r) {
      std::memcpy(&s.x[size_t{r} * H], pack.addr + pack.embed->offset + uint64_t{tokens[start + r]} * H * 2, size_t{H} * 2);
    }
    for (uint32_t l = 0; l < g.layers; ++l) {
      const Qx11Layer& L = pack.layers[l];
      for (uint32_t r = 0; r < n; ++r) qx11RmsNorm(&s.x[size_t{r} * H], weights(s, L.inputNorm), H, kRmsEps, &s.h[size_t{r} * H]);
      {
        const Qx11Tensor* t[3] = {L.q, L.k, L.v};
        const uint16_t* in[3] = {s.h.data(), s.h.data(), s.h.data()};
        const uint32_t widths[3] = {H, H, H};
        uint16_t* out[3] = {s.q.data(), s.kv.data(), s.kv.data() + size_t{n} * kvDim};
        const uint32_t modules[3] = {0, 1, 2};
        projectToBf16N(s, t, 3, in, widths, out, n, l, modules);
      }
      std::vector<float> attnOut(size_t{n} * qDim, 0.0f);
      for (uint32_t r = 0; r < n; ++r) {
        const uint32_t pos = P + start + r;
        uint16_t* qRow = &s.q[size_t{r} * qDim];
        qx11Rope(qRow, g.qHeads, g.headDim, pos, kRopeBase);
        uint16_t* kDst = s.kCacheData + qx11CacheIndex(s, l, pos, kvDim);
        uint16_t* vDst = s.vCacheData + qx11CacheIndex(s, l, pos, kvDim);
        std::memcpy(kDst, &s.kv[size_t{r} * kvDim], size_t{kvDim} * 2);
        std::memcpy(vDst, &s.kv[(size_t{n} + r) * kvDim], size_t{kvDim} * 2);
        qx11Rope(kDst, g.kvHeads, g.headDim, pos, kRopeBase);
        attention(&s, l, qRow, pos + 1, &attnOut[size_t{r} * qDim]);
      }
      for (size_t i = 0; i < size_t{n} * qDim; ++i) s.attn[i] = f32ToBf16(attnOut[i]);
      {
        const Qx11Tensor* t[1] = {L.o};
        const uint16_t* in[1] = {s.attn.data()};
        const uint32_t widths[1] = {qDim};
        uint16_t* out[1] = {s.h.data()};
        const uint32_t modules[1] = {3};
        projectToBf16N(s, t, 1, in, widths, out, n, l, modules);
      }
      for (size_t i = 0; i < size_t{n} * H; ++i) s.x[i] = f32ToBf16(bf16ToF32(s.x[i]) + bf16ToF32(s.h[i]));
      for (uint32_t r = 0; r < n; ++r) qx11RmsNorm(&s.x[size_t{r} * H], weights(s, L.postNorm), H, kRmsEps, &s.h[size_t{r} * H]);
      {
        const Qx11Tensor* t[2] = {L.gate, L.up};
        const uint16_t* in[2] = {s.h.data(), s.h.data()};
        const uint32_t widths[2] = {H, H};
        uint16_t* out[2] = {s.gate.data(), s.up.data()};
        const uint32_t modules[2] = {4, 5};
        projectToBf16N(s, t, 2, in, widths, out, n, l, modules);
      }
      for (uint32_t r = 0; r < n; ++r) qx11SwiGlu(&s.gate[size_t{r} * g.inter], &s.up[size_t{r} * g.inter], g.inter, &s.act[size_t{r} * g.inter]);
      {
        const Qx11Tensor* t[1] = {L.down};
        const uint16_t* in[1] = {s.act.data()};
        const uint32_t widths[1] = {g.inter};
        uint16_t* out[1] = {s.h.data()};
        const uint32_t modules[1] = {6};
        projectToBf16N(s, t, 1, in, widths, out, n, l, modules);
      }
      for (size_t i = 0; i < size_t{n} * H; ++i) s.x[i] = f32ToBf16(bf16ToF32(s.x[i]) + bf16ToF32(s.h[i]));
    }
    for (uint32_t r = 0; r < n; ++r) qx11RmsNorm(&s.x[size_t{r} * H], weights(s, pack.finalNorm), H, kRmsEps, &s.h[size_t{r} * H]);
    s.logitsBf16.resize(size_t{n} * g.vocab);
    {
      const Qx11Tensor* head = pack.lmHead ? pack.lmHead : pack.embed;
      const Qx11Tensor* t[1] = {head};
      const uint16_t* in[1] = {s.h.data()};
      const uint32_t widths[1] = {H};
      uint16_t* out[1] = {s.logitsBf16.data()};
      projectToBf16N(s, t, 1, in, widths, out, n);
    }
    for (uint32_t r = 0; r < n; ++r) {
      const uint16_t* row = &s.logitsBf16[size_t{r} * g.vocab];
      if (logitsOut) {
        float* dst = logitsOut + logitsStride * (start + r);
        for (uint32_t v = 0; v < g.vocab; ++v) dst[v] = bf16ToF32(row[v]);
      } else if (start + r == count - 1) {
        for (uint32_t v = 0; v < g.vocab; ++v) s.logits[v] = bf16ToF32(row[v]);
      }
    }
  }
  s.position = P + count;
}

}  // namespace qx11
