#include "model-server/engine/verify.hpp"

#include <algorithm>
#include <cstring>

#include "model-server/engine/cpu_device.hpp"
#include "model-server/engine/draft_plan.hpp"
#include "model-server/engine/gemm.hpp"
#include "model-server/engine/pack.hpp"
#include "model-server/engine/qx11_error.hpp"
#include "model-server/engine/sampler.hpp"
#include "model-server/engine/session.hpp"
#include "model-server/engine/tops.hpp"

namespace qx11 {
namespace {

[[noreturn]] void die(const std::string& m) { qx11Fail("qx11-verify16", m); }

std::array<uint32_t, 8> snapshot(const Qx11Session& s) {
  const Qx11Geometry& g = *s.geometry;
  return {g.hidden, g.inter, g.qHeads, g.kvHeads, g.headDim, g.vocab, g.layers, s.maxSeq};
}

void checkRaw(const Qx11Tensor* t, uint64_t rows, uint64_t cols, uint64_t packLen) {
  if (!t || t->dtype != kDtypeBf16 || t->encoding != kEncRaw || t->rank != t->shape.size() ||
      (cols ? (t->rank != 2 || t->shape[0] != rows || t->shape[1] != cols) : (t->rank != 1 || t->shape[0] != rows))) {
    die("raw BF16 tensor shape mismatch");
  }
  const uint64_t count = rows * (cols ? cols : 1);
  if (count == 0) die("zero or overflowing shape product");
  if (t->bytes < count * 2) die("raw tensor truncated");
  if (t->offset % 16 != 0 || t->offset + count * 2 > packLen) die("unaligned or out-of-range weight binding");
}

void checkProjection(const Qx11Tensor* t, uint64_t rows, uint64_t cols, uint64_t packLen) {
  if (!t || t->rank != 2 || t->shape[0] != rows || t->shape[1] != cols || cols % 32 != 0) {
    die("projection geometry mismatch");
  }
  if (rows == 0 || cols == 0) die("zero or overflowing shape product");
  if (rows * cols >= (1ull << 32) || rows >= (1ull << 28)) die("shape exceeds shader uint indexing");
  if (t->encoding == kEncRaw) return checkRaw(t, rows, cols, packLen);
  if (t->encoding != kEncBlkq8 && t->encoding != kEncBlkq4) die("SPEC-17 supports only BF16/Q8/Q4 projections");
  if (t->dtype != kDtypeU8 || !t->codesOffset || !t->scalesOffset ||
      (t->scaleDtype != kScaleF16 && t->scaleDtype != kScaleF32)) {
    die("invalid blkq planes or scale dtype");
  }
  if (t->encoding == kEncBlkq8 ? t->zeroPoint != 127 : (t->zeroPoint != 7 && t->zeroPoint != 8)) {
    die("invalid blkq zero point");
  }
  const uint64_t codes = t->encoding == kEncBlkq8 ? rows * cols : rows * cols / 2;
  const uint64_t scales = rows * (cols / 32) * (t->scaleDtype == kScaleF16 ? 2 : 4);
  if (t->codesOffset % 16 || t->scalesOffset % 16 || t->codesOffset + codes > packLen ||
      t->scalesOffset + scales > packLen) {
    die("unaligned or out-of-range weight binding");
  }
}

// The token-choice and projection dispatches the GPU block would record (statistics).
uint32_t countDispatches(const Qx11Step& step, const Qx11Pack& pack, bool sampled) {
  uint32_t n = 1;  // embed
  for (const Qx11Layer& L : pack.layers) {
    const Qx11Tensor* qkv[3] = {L.q, L.k, L.v};
    const Qx11Tensor* o[1] = {L.o};
    const Qx11Tensor* gu[2] = {L.gate, L.up};
    const Qx11Tensor* down[1] = {L.down};
    n += 7 + qx11TopsDispatches(qkv, 3) + qx11TopsDispatches(o, 1) + qx11TopsDispatches(gu, 2) +
         qx11TopsDispatches(down, 1);
  }
  n += static_cast<uint32_t>(step.tapLayers.size());
  const Qx11Tensor* head[1] = {pack.lmHead};
  n += 1 + qx11TopsDispatches(head, 1) + (sampled ? 4 : 2);
  return n;
}

}  // namespace

void qx11Verify16Validate(const Qx11Verify16& h, const Qx11Step& step) {
  const Qx11Session* s = step.session;
  if (!s || !s->pack || !s->gemm || !s->geometry) die("uninitialized target step/session");
  if (step.inFlight != 0 || s->adapter) die("requires an idle target without an adapter");
  if (!step.tensorOps || !s->gemm->topsReady) die("verifier requires the step on the compiled TensorOps lane");
  if (!step.queue || !step.ropeTable || !s->gemm->device || s->geometry != &s->pack->geometry) {
    die("missing owning target resources");
  }
  const Qx11Geometry& g = *s->geometry;
  if (g.hidden < 1 || g.hidden > 4096 || g.hidden % 64 != 0 || !g.inter || !g.vocab || !g.layers || !g.kvHeads ||
      g.qHeads != 8 * g.kvHeads || !g.headDim || g.headDim % 64 != 0 || s->maxSeq < 16 || s->position > s->maxSeq - 16 ||
      s->pack->layers.size() != g.layers) {
    die("geometry, causal position or attention contract mismatch");
  }
  const uint64_t kv = uint64_t{g.kvHeads} * g.headDim, q = uint64_t{g.qHeads} * g.headDim;
  if (kv >= (1ull << 32) || q >= (1ull << 28) || kv * 32 + q * 16 >= (1ull << 32) || g.inter >= (1u << 27) ||
      g.vocab >= (1u << 28) || kv * s->maxSeq >= (1ull << 32)) {
    die("shape exceeds shader uint indexing");
  }
  if (uint64_t{g.headDim} * (g.qHeads / g.kvHeads) / 4 > 1024) die("attention combine threadgroup too large");
  const Qx11Pack& pack = *s->pack;
  checkRaw(pack.embed, g.vocab, g.hidden, pack.len);
  checkRaw(pack.lmHead, g.vocab, g.hidden, pack.len);
  checkProjection(pack.lmHead, g.vocab, g.hidden, pack.len);
  checkRaw(pack.finalNorm, g.hidden, 0, pack.len);
  for (const Qx11Layer& L : pack.layers) {
    checkRaw(L.inputNorm, g.hidden, 0, pack.len);
    checkRaw(L.postNorm, g.hidden, 0, pack.len);
    checkProjection(L.q, q, g.hidden, pack.len);
    checkProjection(L.k, kv, g.hidden, pack.len);
    checkProjection(L.v, kv, g.hidden, pack.len);
    checkProjection(L.o, g.hidden, q, pack.len);
    checkProjection(L.gate, g.inter, g.hidden, pack.len);
    checkProjection(L.up, g.inter, g.hidden, pack.len);
    checkProjection(L.down, g.hidden, g.inter, pack.len);
  }
  if (step.tapHistory) {
    if (step.tapLayers.empty()) die("invalid target tap count");
    std::vector<uint32_t> sorted = step.tapLayers;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() || sorted.back() >= g.layers) {
      die("duplicate or out-of-range target tap layer");
    }
  } else if (!step.tapLayers.empty()) {
    die("tap layers without target history");
  }
  if (h.busy) die("helper already in use");
  if (h.step && (h.step != &step || h.session != s || h.pack != s->pack || h.gemm != s->gemm ||
                 h.geometry != snapshot(*s) || h.tapLayers != step.tapLayers ||
                 h.tapHistory != static_cast<const void*>(step.tapHistory.data()))) {
    die("helper rebound or target storage/geometry/taps changed");
  }
}

void qx11Verify16Init(Qx11Verify16& h, Qx11Step& step) {
  qx11Verify16Validate(h, step);
  if (h.step) die("helper already initialized");
  allocRowBuffers(h.rows, *step.session->geometry, 16);
  h.session = step.session;
  h.pack = step.session->pack;
  h.gemm = step.session->gemm;
  h.geometry = snapshot(*step.session);
  h.tapLayers = step.tapLayers;
  h.tapHistory = step.tapHistory.data();
  h.step = &step;
}

void qx11Verify16Free(Qx11Verify16& h) {
  if (h.busy) die("cannot free helper before completion");
  h = Qx11Verify16();
}

Qx11VerifyEncoded qx11VerifyEncode(Qx11Verify16& h, Qx11Step& step, uint32_t width, bool tree) {
  qx11Verify16Validate(h, step);
  if (std::find(kQx11VerifyWidths.begin(), kQx11VerifyWidths.end(), width) == kQx11VerifyWidths.end()) {
    die("verify width not in the SPEC-22 width set");
  }
  if (!h.step) qx11Verify16Init(h, step);
  const Qx11Session& s = *step.session;
  if (uint64_t{s.position} + width > s.maxSeq) die("verify block beyond session capacity");
  Qx11VerifyEncoded e;
  e.pending = true;
  e.width = width;
  e.position = s.position;
  e.tree = tree;
  e.startNs = qx11NowNs();
  e.dispatches = countDispatches(step, *s.pack, step.sampler != nullptr);
  return e;
}

void qx11VerifyCommit(Qx11Verify16& h, Qx11Step& step, Qx11VerifyEncoded& e, const uint32_t* tokens, uint32_t* out,
                      const uint32_t* parents) {
  qx11Verify16Validate(h, step);
  Qx11Session& s = *step.session;
  const Qx11Geometry& g = *s.geometry;
  if (!e.pending || e.position != s.position) die("verify block not encoded at this session position");
  if (parents && !e.tree) die("SPEC-23 parents for a block encoded without the tree pipelines");
  for (uint32_t i = 0; i < e.width; ++i) {
    if (tokens[i] >= g.vocab) die("token outside target vocabulary");
  }
  Qx11BlockTree table;
  if (e.tree) {
    table.path[0][0] = 0;
    for (uint32_t r = 1; r < e.width; ++r) {
      const uint32_t parent = parents ? parents[r] : r - 1;
      if (parent >= r) die("SPEC-23 tree parent must precede its row");
      table.depth[r] = table.depth[parent] + 1;
      std::copy(table.path[parent].begin(), table.path[parent].begin() + table.depth[parent] + 1, table.path[r].begin());
      table.path[r][table.depth[r]] = r;
    }
  }
  e.pending = false;
  h.busy = true;
  const uint32_t P = e.position;
  ForwardOptions options;
  options.capture = false;
  options.tree = e.tree ? &table : nullptr;
  forwardRows(step, h.rows, tokens, e.width, P, options);
  for (uint32_t r = 0; r < e.width; ++r) {
    bool bad = false;
    const uint32_t position = P + (e.tree ? table.depth[r] : r);
    out[r] = headRow(step, h.rows, r, position, &bad);
    if (bad) {
      h.busy = false;
      die("nonfinite full-head output");
    }
    if (out[r] >= g.vocab) {
      h.busy = false;
      die("invalid posterior token");
    }
  }
  s.position = P + e.width;
  step.tokensDone += e.width;
  ++step.commits;
  step.lastWallNs = qx11NowNs() - e.startNs;
  step.lastGpuMs = static_cast<double>(step.lastWallNs) / 1e6;
  h.lastDispatches = e.dispatches;
  ++h.commits;
  h.busy = false;
}

std::array<uint32_t, 16> qx11StepVerify16Batched(Qx11Verify16& h, Qx11Step& step,
                                                 const std::array<uint32_t, 16>& tokens) {
  std::array<uint32_t, 16> out{};
  qx11StepVerifyBatched(h, step, tokens.data(), 16, out.data());
  return out;
}

void qx11StepVerifyBatched(Qx11Verify16& h, Qx11Step& step, const uint32_t* tokens, uint32_t width, uint32_t* out) {
  Qx11VerifyEncoded e = qx11VerifyEncode(h, step, width, false);
  qx11VerifyCommit(h, step, e, tokens, out, nullptr);
}

void qx11StepVerifyTree(Qx11Verify16& h, Qx11Step& step, const uint32_t* tokens, const uint32_t* parents,
                        uint32_t width, uint32_t* out) {
  if (!parents) die("SPEC-23 tree block without parents");
  Qx11VerifyEncoded e = qx11VerifyEncode(h, step, width, true);
  qx11VerifyCommit(h, step, e, tokens, out, parents);
}

void qx11VerifyMoveRow(Qx11Verify16& h, Qx11Step& step, uint32_t from, uint32_t to) {
  qx11Verify16Validate(h, step);
  if (!h.step) die("SPEC-23 row move before the verifier ran");
  Qx11Session& s = *step.session;
  if (from >= s.maxSeq || to >= s.maxSeq) die("SPEC-23 row move outside session capacity");
  if (from == to) return;
  const Qx11Geometry& g = *s.geometry;
  const uint32_t kv = g.kvHeads * g.headDim;
  for (uint32_t l = 0; l < g.layers; ++l) {
    std::memcpy(s.kCacheData + qx11CacheIndex(s, l, to, kv), s.kCacheData + qx11CacheIndex(s, l, from, kv), size_t{kv} * 2);
    std::memcpy(s.vCacheData + qx11CacheIndex(s, l, to, kv), s.vCacheData + qx11CacheIndex(s, l, from, kv), size_t{kv} * 2);
  }
  if (step.tapHistory) {
    const size_t row = step.tapLayers.size() * g.hidden;
    uint16_t* hist = step.tapHistory.as<uint16_t>();
    std::memcpy(hist + size_t{to} * row, hist + size_t{from} * row, row * 2);
  }
}

}  // namespace qx11
