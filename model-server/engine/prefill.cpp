#include "model-server/engine/prefill.hpp"

#include <cstdio>

#include "model-server/engine/cpu_device.hpp"
#include "model-server/engine/gemm.hpp"
#include "model-server/engine/lora.hpp"
#include "model-server/engine/pack.hpp"
#include "model-server/engine/qx11_error.hpp"
#include "model-server/engine/session.hpp"

namespace qx11 {
namespace {

[[noreturn]] void die(const std::string& m) { qx11Fail("qx11-prefill-wide", m); }

bool rawBf16(const Qx11Tensor* t) { return t && t->encoding == kEncRaw && t->dtype == kDtypeBf16; }

}  // namespace

std::optional<std::string> qx11PrefillWideUnsupported(const Qx11Step& step) {
  if (!step.session || !step.session->pack || !step.session->gemm) return "uninitialized target step";
  if (step.inFlight != 0) return "step busy";
  const Qx11Pack& pack = *step.session->pack;
  if (step.session->adapter && (step.session->adapter->rank < 1 || step.session->adapter->rank > 64)) {
    return "adapter rank outside 1..64";
  }
  if (!rawBf16(pack.lmHead) || !rawBf16(pack.embed)) return "embedding/head not raw BF16";
  const Qx11Tensor* q0 = pack.layers.empty() ? nullptr : pack.layers[0].q;
  for (const Qx11Layer& L : pack.layers) {
    for (const Qx11Tensor* t : {L.q, L.k, L.v, L.o, L.gate, L.up, L.down}) {
      bool ok = false;
      if (t && rawBf16(t)) {
        ok = t->shape[1] % 32 == 0;
      } else if (t && q0 && t->dtype == kDtypeU8 && t->codesOffset && t->scalesOffset &&
                 (t->scaleDtype == kScaleF16 || t->scaleDtype == kScaleF32) && t->scaleDtype == q0->scaleDtype &&
                 t->shape[0] % 64 == 0 && t->shape[1] % 128 == 0) {
        if (t->encoding == kEncBlkq8) ok = t->zeroPoint == 127;
        if (t->encoding == kEncBlkq4) ok = (t->zeroPoint == 7 || t->zeroPoint == 8) && t->zeroPoint == pack.zeroPoint;
      }
      if (!ok) return "projections neither raw BF16 with K % 32 == 0 nor blkq8/blkq4 with N % 64, K % 128 == 0";
    }
  }
  const Qx11Geometry& g = pack.geometry;
  if (g.hidden > 4096 || g.hidden % 64 != 0 || g.kvHeads == 0 || g.qHeads % g.kvHeads != 0 || g.headDim % 64 != 0) {
    return "geometry outside the SPEC-20 kernels";
  }
  return std::nullopt;
}

void qx11PrefillWideInit(Qx11PrefillWide& helper, Qx11Step& step, uint32_t rows) {
  if (helper.step) die("helper already initialized");
  if (auto why = qx11PrefillWideUnsupported(step)) die(*why);
  const Qx11Session& s = *step.session;
  const Qx11Geometry& g = *s.geometry;
  if (rows == 0 || rows > s.maxSeq) die("block rows outside session capacity");
  const uint64_t Q = uint64_t{g.qHeads} * g.headDim;
  if (g.inter == 0 || uint64_t{rows} * g.inter > 0xFFFFFFFFull || rows >= (1u << 29) || Q == 0 ||
      0xFFFFFFFFull / Q < uint64_t{rows} * 8) {
    die("zero or UInt32-overflowing shape product");
  }
  helper.hpt = g.qHeads % 2 == 0 ? 2 : 1;
  const std::string device = s.gemm->device->name();
  std::fprintf(stderr,
               "qx11-prefill-wide: wide_selected=false: qx20_flash_wide unavailable on %s (cpu backend); attention "
               "stays on the portable qx20_flash\n",
               device.c_str());
  helper.splits = 0;
  allocRowBuffers(helper.buffers, g, rows);
  helper.blockRows = rows;
  helper.step = &step;
}

uint32_t qx11PrefillWide(Qx11PrefillWide& helper, Qx11Step& step, const std::vector<uint32_t>& tokens, bool wantHead) {
  if (helper.step != &step) die("helper not initialized for this step");
  Qx11Session& s = *step.session;
  const Qx11Geometry& g = *s.geometry;
  if (tokens.empty() || uint64_t{s.position} + tokens.size() > s.maxSeq || step.inFlight != 0) {
    die("prefill tokens empty, outside capacity, or step busy");
  }
  for (uint32_t t : tokens) {
    if (t >= g.vocab) die("token outside target vocabulary");
  }
  helper.gpuSeconds = 0;
  const uint32_t start = s.position;
  uint32_t result = 0;
  size_t done = 0;
  while (done < tokens.size()) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(helper.blockRows, tokens.size() - done));
    const uint32_t p = s.position;
    const uint64_t t0 = qx11NowNs();
    ForwardOptions options;
    options.causal = helper.causal;
    options.loraPrefix = "qx11-prefill-wide";
    options.loraMissing = "adapter module missing in wide prefill";
    options.capture = false;
    forwardRows(step, helper.buffers, tokens.data() + done, n, p, options);
    const bool last = done + n == tokens.size();
    bool nonFinite = false;
    if (last && wantHead) result = headRow(step, helper.buffers, n - 1, p + n - 1, &nonFinite);
    helper.gpuSeconds += static_cast<double>(qx11NowNs() - t0) / 1e9;
    s.position = p + n;
    ++helper.blocks;
    done += n;
    if (nonFinite) {
      // The request fails; the cache rows past `start` are simply not counted.
      s.position = start;
      die("nonfinite full-head output");
    }
    if (last && wantHead && result >= g.vocab) {
      s.position = start;
      die("invalid posterior token");
    }
  }
  return result;
}

void qx11PrefillWideFree(Qx11PrefillWide& helper) { helper = Qx11PrefillWide(); }

}  // namespace qx11
