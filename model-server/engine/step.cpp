#include "model-server/engine/step.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model-server/engine/bf16.hpp"
#include "model-server/engine/cpu_kernels.hpp"
#include "model-server/engine/gemm.hpp"
#include "model-server/engine/lora.hpp"
#include "model-server/engine/pack.hpp"
#include "model-server/engine/qx11_error.hpp"
#include "model-server/engine/reference_ops.hpp"
#include "model-server/engine/sampler.hpp"
#include "model-server/engine/session.hpp"
#include "model-server/engine/tops.hpp"

namespace qx11 {
namespace {

[[noreturn]] void die(const std::string& m) { qx11Fail("qx11-step", m); }
[[noreturn]] void dieTaps(const std::string& m) { qx11Fail("qx11-taps", m); }

void checkProjection(const Qx11Tensor* t) {
  if (!t || t->rank != 2 || t->shape[1] % 32 != 0) die("projection shape");
  if (t->encoding == kEncBlkq8 || t->encoding == kEncBlkq4) {
    if (t->dtype != kDtypeU8 || !t->codesOffset || !t->scalesOffset) die("blkq projection planes missing");
    if (t->scaleDtype != kScaleF16 && t->scaleDtype != kScaleF32) die("blkq projection scale dtype");
    const bool okZero = t->encoding == kEncBlkq8 ? t->zeroPoint == 127 : (t->zeroPoint == 7 || t->zeroPoint == 8);
    if (!okZero) die("blkq projection zero point");
  } else if (t->encoding == kEncRaw) {
    if (t->dtype != kDtypeBf16) die("raw projection not bf16");
  } else {
    die("unknown storage encoding");
  }
}

const uint16_t* normWeights(const Qx11Session& s, const Qx11Tensor* t) {
  return reinterpret_cast<const uint16_t*>(s.pack->addr + t->offset);
}

CpuDevice& deviceOf(const Qx11Step& step) { return *step.session->gemm->device; }

// residual += sublayerOut (when add), rounded to bf16; normed = RMSNorm(residual) x w.
void addNorm(Qx11Step& step, RowBuffers& b, const Qx11Tensor* norm, bool add, uint32_t n) {
  const Qx11Session& s = *step.session;
  const uint32_t H = s.geometry->hidden;
  uint16_t* res = b.residual.as<uint16_t>();
  const float* sub = b.sublayerOut.as<float>();
  uint16_t* out = b.normed.as<uint16_t>();
  const uint16_t* w = normWeights(s, norm);
  deviceOf(step).parallelFor(n, [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) {
      uint16_t* row = res + r * H;
      if (add) {
        for (uint32_t i = 0; i < H; ++i) row[i] = f32ToBf16(bf16ToF32(row[i]) + sub[r * H + i]);
      }
      qx11RmsNorm(row, w, H, kRmsEps, out + r * H);
    }
  });
}

// Capture copies of one layer for the rows of the block inside the capture window.
void captureRows(Qx11Step& step, const uint16_t* rows, uint32_t width, CpuBuffer& dst, uint32_t layer, uint32_t p,
                 uint32_t n) {
  if (step.captureRows == 0) return;
  const uint32_t L = step.session->geometry->layers;
  for (uint32_t r = 0; r < n; ++r) {
    const uint32_t pos = p + r;
    if (pos < step.captureStart || pos >= step.captureStart + step.captureRows) continue;
    const size_t row = pos - step.captureStart;
    std::memcpy(dst.as<uint16_t>() + (row * L + layer) * width, rows + size_t{r} * width, size_t{width} * 2);
  }
}

void tap(Qx11Step& step, RowBuffers& b, uint32_t layer, uint32_t p, uint32_t n, bool capture) {
  if (capture) captureRows(step, b.residual.as<uint16_t>(), step.session->geometry->hidden, step.captureHidden, layer, p, n);
  if (!step.tapHistory) return;
  const auto it = std::find(step.tapLayers.begin(), step.tapLayers.end(), layer);
  if (it == step.tapLayers.end()) return;
  const uint32_t j = static_cast<uint32_t>(it - step.tapLayers.begin());
  const uint32_t H = step.session->geometry->hidden;
  const size_t T = step.tapLayers.size();
  uint16_t* hist = step.tapHistory.as<uint16_t>();
  for (uint32_t r = 0; r < n; ++r) {
    std::memcpy(hist + ((size_t{p} + r) * T + j) * H, b.residual.as<uint16_t>() + size_t{r} * H, size_t{H} * 2);
  }
}

void project(Qx11Step& step, RowBuffers& b, const CpuBuffer& input, uint32_t width, const Qx11Tensor* w, CpuBuffer& out,
             uint32_t n) {
  const Qx11Session& s = *step.session;
  widenBf16(input.as<uint16_t>(), b.widened.as<float>(), size_t{n} * width);
  gemmRows(deviceOf(step), s.pack->addr, *w, b.widened.as<float>(), n, out.as<float>(), w->shape[0]);
}

}  // namespace

void allocRowBuffers(RowBuffers& b, const Qx11Geometry& g, uint32_t R) {
  const size_t H = g.hidden, I = g.inter, Q = size_t{g.qHeads} * g.headDim, KV = size_t{g.kvHeads} * g.headDim;
  b.capacity = R;
  b.residual = CpuBuffer(R * H * 2);
  b.normed = CpuBuffer(R * H * 2);
  b.q = CpuBuffer(R * Q * 4);
  b.k = CpuBuffer(R * KV * 4);
  b.v = CpuBuffer(R * KV * 4);
  b.qRoped = CpuBuffer(R * Q * 2);
  b.attnF32 = CpuBuffer(R * Q * 4);
  b.attnOut = CpuBuffer(R * Q * 2);
  b.sublayerOut = CpuBuffer(R * H * 4);
  b.gate = CpuBuffer(R * I * 4);
  b.up = CpuBuffer(R * I * 4);
  b.act = CpuBuffer(R * I * 2);
  b.logits = CpuBuffer(size_t{g.vocab} * 4);
  b.widened = CpuBuffer(R * std::max({H, I, Q}) * 4);
}

void forwardRows(Qx11Step& step, RowBuffers& b, const uint32_t* tokens, uint32_t n, uint32_t p,
                 const ForwardOptions& options) {
  const bool capture = options.capture;
  const Qx11BlockTree* tree = options.tree;
  Qx11Session& s = *step.session;
  const Qx11Pack& pack = *s.pack;
  const Qx11Geometry& g = *s.geometry;
  const uint32_t H = g.hidden, D = g.headDim, half = D / 2;
  const uint32_t Q = g.qHeads * D, KV = g.kvHeads * D;
  CpuDevice& dev = deviceOf(step);
  uint16_t* residual = b.residual.as<uint16_t>();
  for (uint32_t r = 0; r < n; ++r) {
    std::memcpy(residual + size_t{r} * H, pack.addr + pack.embed->offset + uint64_t{tokens[r]} * H * 2, size_t{H} * 2);
  }
  const float* table = step.ropeTable.as<float>();
  // The adapter's update is added to a projection's f32 output while b.widened still
  // holds that projection's input.
  auto lora = [&](uint32_t layer, uint32_t module, CpuBuffer& out, uint32_t width) {
    if (!s.adapter) return;
    qx11LoraAddRows(dev, *s.adapter, layer, module, b.widened.as<float>(), n, out.as<float>(), width,
                    options.loraPrefix, options.loraMissing);
  };
  for (uint32_t l = 0; l < g.layers; ++l) {
    const Qx11Layer& L = pack.layers[l];
    addNorm(step, b, L.inputNorm, l > 0, n);
    if (l > 0) tap(step, b, l - 1, p, n, capture);
    widenBf16(b.normed.as<uint16_t>(), b.widened.as<float>(), size_t{n} * H);
    gemmRows(dev, pack.addr, *L.q, b.widened.as<float>(), n, b.q.as<float>(), Q);
    gemmRows(dev, pack.addr, *L.k, b.widened.as<float>(), n, b.k.as<float>(), KV);
    gemmRows(dev, pack.addr, *L.v, b.widened.as<float>(), n, b.v.as<float>(), KV);
    lora(l, 0, b.q, Q);
    lora(l, 1, b.k, KV);
    lora(l, 2, b.v, KV);
    // Rotate q into qRoped, rotate k and copy v into the bf16 caches (half-split pairs).
    uint16_t* kLayer = s.kCacheData + qx11CacheIndex(s, l, 0, KV);
    uint16_t* vLayer = s.vCacheData + qx11CacheIndex(s, l, 0, KV);
    dev.parallelFor(n, [&](size_t r0, size_t r1) {
      for (size_t r = r0; r < r1; ++r) {
        const uint32_t pos = p + static_cast<uint32_t>(r);  // cache slot
        const uint32_t rotary = tree ? p + tree->depth[r] : pos;
        const float* cs = table + size_t{rotary} * half * 2;
        auto rotate = [&](const float* in, uint16_t* out, uint32_t heads) {
          for (uint32_t h = 0; h < heads; ++h) {
            const float* x = in + size_t{h} * D;
            uint16_t* y = out + size_t{h} * D;
            for (uint32_t i = 0; i < half; ++i) {
              const float c = cs[2 * i], sn = cs[2 * i + 1];
              const float a = x[i], bb = x[i + half];
              y[i] = f32ToBf16((a * c) - (sn * bb));
              y[i + half] = f32ToBf16((a * sn) + (c * bb));
            }
          }
        };
        rotate(b.q.as<float>() + r * Q, b.qRoped.as<uint16_t>() + r * Q, g.qHeads);
        rotate(b.k.as<float>() + r * KV, kLayer + size_t{pos} * KV, g.kvHeads);
        const float* v = b.v.as<float>() + r * KV;
        for (uint32_t i = 0; i < KV; ++i) vLayer[size_t{pos} * KV + i] = f32ToBf16(v[i]);
      }
    });
    if (tree) {
      const uint32_t* paths[16];
      uint32_t lengths[16];
      for (uint32_t r = 0; r < n; ++r) {
        paths[r] = tree->path[r].data();
        lengths[r] = tree->depth[r] + 1;
      }
      attentionRowsTree(dev, b.qRoped.as<uint16_t>(), kLayer, vLayer, g.qHeads, g.kvHeads, D, p, n, paths, lengths,
                        b.attnF32.as<float>());
    } else {
      attentionRows(dev, b.qRoped.as<uint16_t>(), kLayer, vLayer, g.qHeads, g.kvHeads, D, p, n, options.causal,
                    b.attnF32.as<float>());
    }
    {
      const float* a = b.attnF32.as<float>();
      uint16_t* o = b.attnOut.as<uint16_t>();
      for (size_t i = 0; i < size_t{n} * Q; ++i) o[i] = f32ToBf16(a[i]);
    }
    project(step, b, b.attnOut, Q, L.o, b.sublayerOut, n);
    lora(l, 3, b.sublayerOut, H);
    addNorm(step, b, L.postNorm, true, n);
    widenBf16(b.normed.as<uint16_t>(), b.widened.as<float>(), size_t{n} * H);
    gemmRows(dev, pack.addr, *L.gate, b.widened.as<float>(), n, b.gate.as<float>(), g.inter);
    gemmRows(dev, pack.addr, *L.up, b.widened.as<float>(), n, b.up.as<float>(), g.inter);
    lora(l, 4, b.gate, g.inter);
    lora(l, 5, b.up, g.inter);
    {
      const float* gt = b.gate.as<float>();
      const float* up = b.up.as<float>();
      uint16_t* act = b.act.as<uint16_t>();
      for (size_t i = 0; i < size_t{n} * g.inter; ++i) {
        const float x = gt[i];
        act[i] = f32ToBf16((x / (1.0f + expf(-x))) * up[i]);
      }
    }
    if (capture) captureRows(step, b.act.as<uint16_t>(), g.inter, step.captureInter, l, p, n);
    project(step, b, b.act, g.inter, L.down, b.sublayerOut, n);
    lora(l, 6, b.sublayerOut, H);
  }
  addNorm(step, b, pack.finalNorm, true, n);
  tap(step, b, g.layers - 1, p, n, capture);
}

uint32_t headRow(Qx11Step& step, RowBuffers& b, uint32_t row, uint32_t position, bool* nonFinite) {
  const Qx11Session& s = *step.session;
  const Qx11Geometry& g = *s.geometry;
  const uint32_t H = g.hidden;
  widenBf16(b.normed.as<uint16_t>() + size_t{row} * H, b.widened.as<float>(), H);
  gemmRows(deviceOf(step), s.pack->addr, *s.pack->lmHead, b.widened.as<float>(), 1, b.logits.as<float>(), g.vocab);
  if (step.sampler) {
    uint32_t token = 0, brake = 0;
    qx21EncSample(*step.sampler, {b.logits.data(), b.logits.size(), 0}, 1, 1, position, {&token, 4, 0},
                  {&brake, 4, 0});
    *nonFinite = brake != 0;
    return token;
  }
  return argmaxChecked(b.logits.as<float>(), g.vocab, nonFinite);
}

void qx11StepInit(Qx11Step& step, Qx11Session& session, bool foldAdapters) {
  qx11StepFree(step);
  step.session = &session;
  step.foldAdapters = foldAdapters;
  const Qx11Geometry& g = *session.geometry;
  if (g.hidden > 4096 || g.hidden % 64 != 0) die("hidden outside the RMSNorm threadgroup shape");
  if (g.headDim % 2 != 0) die("odd headDim");
  step.tensorOps = qx11TopsFor(*session.gemm, *session.pack) && !session.adapter;
  if (step.tensorOps) {
    std::fprintf(stderr,
                 "qx11-step: projections on the TensorOps lane (SPEC-02 rev3 lane, rev4 Q8 tile and split, SPEC-06 rev2 "
                 "Q4)\n");
  }
  if (!step.tensorOps) {
    // The fused lane: segment shape per storage, adapters folded or referenced.
    const bool raw = session.pack->layers.empty() || session.pack->layers[0].q->encoding == kEncRaw;
    step.segRows = raw ? 4 : 1;
    step.segSimdgroups = raw ? 4 : 2;
    if (const char* v = std::getenv("QX11_SEG_ROWS"); v && *v) step.segRows = static_cast<uint32_t>(std::atoi(v));
    if (const char* v = std::getenv("QX11_SEG_SG"); v && *v) step.segSimdgroups = static_cast<uint32_t>(std::atoi(v));
    if (session.adapter && foldAdapters && session.adapter->modules.size() != size_t{g.layers} * 7) {
      qx11Fail("qx11-step-fused", "adapter module count does not match the pack layer count");
    }
    if (session.adapter && !foldAdapters && (session.adapter->rank < 1 || session.adapter->rank > 64)) {
      qx11Fail("qx11-lora", "adapter rank outside the reference kernel's 1..64 window");
    }
  }
  qx11MetalAttention(session);
  for (const Qx11Layer& L : session.pack->layers) {
    for (const Qx11Tensor* t : {L.q, L.k, L.v, L.o, L.gate, L.up, L.down}) checkProjection(t);
  }
  checkProjection(session.pack->lmHead);
  step.queue = session.gemm->queue;
  allocRowBuffers(step.rows, g, 1);
  for (auto& l : step.slotLogits) l.assign(g.vocab, 0.0f);
  step.lastLogits.assign(g.vocab, 0.0f);
  // RoPE table: theta = float(p) * invFreq[i] in f32; cos and sin in double, rounded.
  const uint32_t half = g.headDim / 2;
  std::vector<float> invFreq(half);
  qx11RopeTable(invFreq.data(), g.headDim, kRopeBase);
  step.ropeTable = CpuBuffer(size_t{session.maxSeq} * half * 8);
  float* t = step.ropeTable.as<float>();
  for (uint32_t p = 0; p < session.maxSeq; ++p) {
    for (uint32_t i = 0; i < half; ++i) {
      const float theta = static_cast<float>(p) * invFreq[i];
      t[(size_t{p} * half + i) * 2] = static_cast<float>(std::cos(static_cast<double>(theta)));
      t[(size_t{p} * half + i) * 2 + 1] = static_cast<float>(std::sin(static_cast<double>(theta)));
    }
  }
}

void qx11StepFree(Qx11Step& step) { step = Qx11Step(); }

void qx11StepEnableTaps(Qx11Step& step, const std::vector<uint32_t>& layers) {
  if (!step.session || step.session->position != 0 || step.inFlight != 0 || step.tapHistory || layers.empty()) {
    dieTaps("enable complete taps before prefill, exactly once");
  }
  std::vector<uint32_t> sorted = layers;
  std::sort(sorted.begin(), sorted.end());
  const uint32_t L = step.session->geometry->layers;
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() || sorted.back() >= L) {
    dieTaps("duplicate or out-of-range tap layer");
  }
  const uint64_t bytes = uint64_t{step.session->maxSeq} * layers.size() * step.session->geometry->hidden * 2;
  step.tapHistory = CpuBuffer(bytes);
  if (!step.tapHistory) dieTaps("target tap history allocation failed");
  step.tapLayers = layers;
}

void qx11StepSubmit(Qx11Step& step, uint32_t token, bool feedPrevious) {
  Qx11Session& s = *step.session;
  const Qx11Geometry& g = *s.geometry;
  if (step.inFlight == 2) die("two steps in flight: wait before submitting");
  if (!feedPrevious && token >= g.vocab) die("token id out of vocab");
  if (uint64_t{s.position} + 1 > s.maxSeq) die("sequence beyond maxSeq");
  if (step.tensorOps && s.adapter) die("adapter attached after a TensorOps-lane (SPEC-02 rev3) step was built");
  if (feedPrevious) token = step.slotResult[step.lastSlot];
  const uint32_t slot = (step.lastSlot + 1) % 2;
  const uint64_t t0 = qx11NowNs();
  ForwardOptions options;
  options.loraPrefix = step.foldAdapters ? "qx11-step-fused" : "qx11-lora";
  forwardRows(step, step.rows, &token, 1, s.position, options);
  bool bad = false;
  step.slotResult[slot] = headRow(step, step.rows, 0, s.position, &bad);
  step.slotBad[slot] = bad || step.slotResult[slot] >= g.vocab;
  std::memcpy(step.slotLogits[slot].data(), step.rows.logits.data(), size_t{g.vocab} * 4);
  step.lastWallNs = qx11NowNs() - t0;
  step.lastGpuMs = static_cast<double>(step.lastWallNs) / 1e6;
  if (step.inFlight == 0) step.oldest = slot;
  step.lastSlot = slot;
  ++step.inFlight;
  ++step.commits;
  ++s.position;
}

uint32_t qx11StepWait(Qx11Step& step) {
  if (step.inFlight == 0) die("no step in flight");
  const uint32_t slot = step.oldest;
  step.oldest = (slot + 1) % 2;
  --step.inFlight;
  ++step.tokensDone;
  step.lastLogits = step.slotLogits[slot];
  if (step.slotBad[slot]) die("nonfinite full-head output or invalid token id in step");
  return step.slotResult[slot];
}

std::array<uint32_t, 16> qx11StepVerify16(Qx11Step& step, const std::array<uint32_t, 16>& tokens) {
  Qx11Session& s = *step.session;
  const Qx11Geometry& g = *s.geometry;
  if (step.inFlight != 0 || uint64_t{s.position} + 16 > s.maxSeq) {
    qx11Fail("qx11-verify", "verification requires an idle session and 16 free positions");
  }
  for (uint32_t t : tokens) {
    if (t >= g.vocab) qx11Fail("qx11-verify", "token outside target vocabulary");
  }
  if (step.verifyRows.capacity < 16) allocRowBuffers(step.verifyRows, g, 16);
  const uint64_t t0 = qx11NowNs();
  forwardRows(step, step.verifyRows, tokens.data(), 16, s.position);
  std::array<uint32_t, 16> out{};
  for (uint32_t i = 0; i < 16; ++i) {
    bool bad = false;
    out[i] = headRow(step, step.verifyRows, i, s.position + i, &bad);
    if (bad || out[i] >= g.vocab) qx11Fail("qx11-verify", "nonfinite full-head output or invalid verification token");
  }
  std::memcpy(step.lastLogits.data(), step.verifyRows.logits.data(), size_t{g.vocab} * 4);
  s.position += 16;
  step.tokensDone += 16;
  ++step.commits;
  step.lastWallNs = qx11NowNs() - t0;
  step.lastGpuMs = static_cast<double>(step.lastWallNs) / 1e6;
  return out;
}

void qx11StepEnableCapture(Qx11Step& step, uint32_t start, uint32_t rows) {
  if (!step.session || step.session->position != 0 || step.inFlight != 0 || step.captureHidden || rows == 0) {
    dieTaps("enable capture before the first token, once, with rows > 0");
  }
  const Qx11Geometry& g = *step.session->geometry;
  const uint32_t S = step.session->maxSeq;
  if (start >= S || S - start < rows) dieTaps("capture range exceeds the session capacity");
  step.captureHidden = CpuBuffer(size_t{rows} * g.layers * g.hidden * 2);
  step.captureInter = CpuBuffer(size_t{rows} * g.layers * g.inter * 2);
  if (!step.captureHidden || !step.captureInter) dieTaps("capture buffer allocation failed");
  step.captureStart = start;
  step.captureRows = rows;
}

uint32_t qx11StepDecode(Qx11Step& step, uint32_t token) {
  if (step.inFlight != 0) die("qx11StepDecode with steps in flight");
  qx11StepSubmit(step, token, false);
  return qx11StepWait(step);
}

}  // namespace qx11
