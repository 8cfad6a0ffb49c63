#include "model-server/engine/tops.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "model-server/engine/cpu_kernels.hpp"
#include "model-server/engine/gemm.hpp"
#include "model-server/engine/pack.hpp"
#include "model-server/engine/qx11_error.hpp"

namespace qx11 {
namespace {
[[noreturn]] void die(const std::string& m) { qx11Fail("qx11-tops", m); }

uint32_t envU32(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}
}  // namespace

void qx11TopsCompile(Qx11Gemm& gemm) {
  gemm.topsSgQ8 = envU32("QX11_TOPS_SG_Q8", 4);
  gemm.topsFlush = envU32("QX11_TOPS_FLUSH", 0);
  if (gemm.topsSgQ8 != 2 && gemm.topsSgQ8 != 4) die("QX11_TOPS_SG_Q8 must be 2 or 4");
  gemm.topsReady = true;
  std::fprintf(stderr,
               "qx11-tops: TensorOps lane compiled bf16 TN %u KC %u SG %u, q8 int8 (rev4) KC %u SG %u slice %u, q4 int4 "
               "(rev2) KC %u SG %u zero 8/7, flush %u (cpu backend: row GEMM kernels)\n",
               64u, 64u, 2u, 32u, gemm.topsSgQ8, 512u, 64u, 4u, gemm.topsFlush);
}

bool qx11TopsFor(const Qx11Gemm& gemm, const Qx11Pack& pack) {
  if (!gemm.topsReady || pack.layers.empty() || !pack.layers[0].q) return false;
  const uint16_t e = pack.layers[0].q->encoding;
  return e == kEncRaw || e == kEncBlkq8 || e == kEncBlkq4;
}

uint32_t qx11TopsSplits(uint16_t encoding, uint32_t N, uint32_t K) {
  const uint32_t kc = encoding == kEncBlkq8 ? 32 : 64;
  if (N == 0 || N % 64 != 0 || K == 0 || K % kc != 0) die("group outside the lane's tile contract (N % 64, K % KC)");
  if (encoding == kEncBlkq8 || encoding == kEncBlkq4) {
    if (K > 8192 || K % 512 != 0) {
      die("blkq group K outside the rev4/rev2 slice contract (K % 512 == 0, K / 512 <= 16)");
    }
    return K / 512;
  }
  if (N >= 10240 || K % 128 != 0) return 1;
  if (N >= 5120 || K % 256 != 0) return 2;
  if (N >= 2560 || K % 512 != 0) return 4;
  if (N >= 1280 || K % 1024 != 0) return 8;
  return 16;
}

Qx11TopsGroup qx11TopsMakeGroup(const Qx11Tensor* const* segs, uint32_t count) {
  if (count < 1 || count > 3) die("group of 1..3 segments");
  Qx11TopsGroup g;
  g.count = count;
  for (uint32_t i = 0; i < count; ++i) {
    const Qx11Tensor* t = segs[i];
    if (!t || t->rank != 2) die("projection rank");
    if (i > 0 && (t->encoding != segs[0]->encoding || t->shape[1] != segs[0]->shape[1])) {
      die("group mixes encodings or input widths");
    }
    if (t->encoding == kEncBlkq8 || t->encoding == kEncBlkq4) {
      if (t->dtype != kDtypeU8 || !t->codesOffset || !t->scalesOffset) die("blkq planes missing");
      if (i > 0 && t->scaleDtype != segs[0]->scaleDtype) die("group mixes scale types");
      if (i > 0 && t->zeroPoint != segs[0]->zeroPoint) die("group mixes zero points");
      if (t->scaleDtype != kScaleF16 && t->scaleDtype != kScaleF32) die("blkq scale dtype");
      const bool zeroOk = t->encoding == kEncBlkq8 ? t->zeroPoint == 127 : (t->zeroPoint == 7 || t->zeroPoint == 8);
      if (!zeroOk) die("blkq zero point");
    } else if (t->encoding == kEncRaw) {
      if (t->dtype != kDtypeBf16) die("raw projection not bf16");
    } else {
      die("the TensorOps lane takes BF16, Q8 and Q4 projections only");
    }
    if (t->shape[0] % 64 != 0) die("segment rows must be multiples of 64");
  }
  for (uint32_t i = 0; i < 3; ++i) g.segs[i] = i < count ? segs[i] : segs[0];
  uint64_t n = 0, ends[3] = {};
  for (uint32_t i = 0; i < count; ++i) ends[i] = n += segs[i]->shape[0];
  g.N = static_cast<uint32_t>(n);
  g.K = static_cast<uint32_t>(segs[0]->shape[1]);
  g.end0 = static_cast<uint32_t>(count >= 1 ? ends[0] : n);
  g.end1 = static_cast<uint32_t>(count >= 2 ? ends[1] : n);
  if (count == 1) g.end1 = g.N;
  g.encoding = segs[0]->encoding;
  return g;
}

uint64_t qx11TopsPartsBytes(const Qx11Tensor* const* segs, uint32_t count, uint32_t width) {
  const Qx11TopsGroup g = qx11TopsMakeGroup(segs, count);
  const uint32_t s = qx11TopsSplits(g.encoding, g.N, g.K);
  return s < 2 ? 0 : uint64_t{width} * g.N * s * 4;
}

uint64_t qx11TopsPackPartsBytes(const Qx11Pack& pack, uint32_t width) {
  uint64_t best = 0;
  for (const Qx11Layer& L : pack.layers) {
    const Qx11Tensor* qkv[3] = {L.q, L.k, L.v};
    const Qx11Tensor* o[1] = {L.o};
    const Qx11Tensor* gu[2] = {L.gate, L.up};
    const Qx11Tensor* down[1] = {L.down};
    best = std::max({best, qx11TopsPartsBytes(qkv, 3, width), qx11TopsPartsBytes(o, 1, width),
                     qx11TopsPartsBytes(gu, 2, width), qx11TopsPartsBytes(down, 1, width)});
  }
  if (pack.lmHead) {
    const Qx11Tensor* head[1] = {pack.lmHead};
    best = std::max(best, qx11TopsPartsBytes(head, 1, width));
  }
  return best;
}

uint32_t qx11TopsDispatches(const Qx11Tensor* const* segs, uint32_t count) {
  const Qx11TopsGroup g = qx11TopsMakeGroup(segs, count);
  return qx11TopsSplits(g.encoding, g.N, g.K) == 1 ? 1 : 2;
}

uint32_t qx11EncTops(Qx11Gemm& gemm, const uint8_t* weights, const Qx11Tensor* const* segs, uint32_t count,
                     const float* x, uint32_t width, float* y, float* partials) {
  if (!gemm.topsReady) die("TensorOps lane not compiled");
  const Qx11TopsGroup g = qx11TopsMakeGroup(segs, count);
  if (width < 1 || width > 16) die("width outside 1..16");
  const uint32_t s = qx11TopsSplits(g.encoding, g.N, g.K);
  if (s >= 2 && !partials) die("split-K planes buffer too small");
  // The CPU computes each output with one fixed-order reduction; writing the segments
  // side by side gives the group's output layout.
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t n = static_cast<uint32_t>(segs[i]->shape[0]);
    gemmRows(*gemm.device, weights, *segs[i], x, width, y + at, g.N);
    at += n;
  }
  return s == 1 ? 1 : 2;
}

}  // namespace qx11
