#include "model-server/engine/feature_engine.hpp"

#include <cstring>

#include "model-server/engine/qx11_error.hpp"

namespace qx11 {
namespace {
[[noreturn]] void die(const std::string& m) { qx11Fail("qx11-feature", m); }
}  // namespace

void qx11FeatureEngineInit(Qx11FeatureEngine& e, CpuDevice* device, const std::string& packPath,
                           const std::vector<uint32_t>& taps, uint32_t ctx, uint32_t blockRows,
                           const GeometryProfile& lane) {
  if (taps.empty()) die("no taps");
  if (blockRows == 0 || blockRows > ctx || blockRows % 32 != 0) die("block rows must be a multiple of 32 within ctx");
  e.pack = qx11LoadPack(packPath, device, false);
  std::vector<uint32_t> layers;
  for (uint32_t t : taps) {
    if (t == 0 || t > e.pack.geometry.layers) die("tap count outside 1.." + std::to_string(e.pack.geometry.layers));
    layers.push_back(t - 1);
  }
  e.gemm = qx11LoadGemm(device);
  qx11SessionInit(e.session, e.pack, e.gemm, ctx, lane);
  qx11StepInit(e.step, e.session, true);
  qx11StepEnableTaps(e.step, layers);
  if (auto why = qx11PrefillWideUnsupported(e.step)) die("SPEC-20 does not admit this pack: " + *why);
  qx11PrefillWideInit(e.prefill, e.step, blockRows);
  const Qx11Tensor* q = e.pack.layers[0].q;
  const std::string scale = q->scaleDtype == kScaleF16 ? "f16" : "f32";
  if (q->encoding == kEncBlkq8) {
    e.laneLabel = "qx20_mm_q8 (SPEC-02 rev4 int8 tile, " + scale + " block scales)";
  } else if (q->encoding == kEncBlkq4) {
    e.laneLabel = "qx20_mm_q4 (SPEC-06 rev2 int4 tile, " + scale + " block scales, zero " + std::to_string(q->zeroPoint) + ")";
  } else {
    e.laneLabel = "qx20_mm_bf16";
  }
  e.taps = taps;
  e.ctx = ctx;
  e.blockRows = blockRows;
}

void qx11FeatureRunPlan(Qx11FeatureEngine& e, const Qx11FeaturePlan& plan, const std::function<bool()>& shouldStop,
                        Qx11FeatureRun& run) {
  const uint32_t count = static_cast<uint32_t>(plan.tokens.size());
  if (count == 0 || count > e.ctx || plan.firstStop == 0 || plan.firstStop > count || plan.planes.empty()) {
    die("feature plan outside the engine contract");
  }
  for (uint32_t p : plan.planes) {
    if (p >= e.taps.size()) die("plane outside the process tap set");
  }
  const uint32_t H = e.pack.geometry.hidden;
  const size_t perRow = plan.planes.size() + (plan.withFinal ? 1 : 0);
  run = Qx11FeatureRun();
  run.features.assign(size_t{count} * perRow * H, 0);
  e.session.position = 0;
  const size_t T = e.step.tapLayers.size();
  const uint16_t* hist = e.step.tapHistory.as<uint16_t>();
  uint32_t s = 0;
  while (s < count) {
    const uint32_t end = std::min(s < plan.firstStop ? plan.firstStop : count, s + e.blockRows);
    std::vector<uint32_t> block(plan.tokens.begin() + s, plan.tokens.begin() + end);
    qx11PrefillWide(e.prefill, e.step, block, false);
    if (e.session.position != end) die("prefill did not advance to the chunk end");
    run.gpuSeconds += e.prefill.gpuSeconds;
    for (uint32_t j = s; j < end; ++j) {
      uint16_t* row = run.features.data() + size_t{j} * perRow * H;
      for (size_t k = 0; k < plan.planes.size(); ++k) {
        std::memcpy(row + k * H, hist + (size_t{j} * T + plan.planes[k]) * H, size_t{H} * 2);
      }
      if (plan.withFinal) {
        std::memcpy(row + plan.planes.size() * H, e.prefill.buffers.normed.as<uint16_t>() + size_t{j - s} * H,
                    size_t{H} * 2);
      }
      for (size_t k = 0; k < perRow; ++k) {
        for (uint32_t i = 0; i < H; ++i) {
          if ((row[k * H + i] & 0x7F80) == 0x7F80) {
            die("nonfinite feature at row " + std::to_string(j) + " plane " + std::to_string(k));
          }
        }
      }
    }
    run.rowsDone = end;
    ++run.chunks;
    if (end < count && shouldStop()) {
      run.cancelled = true;
      return;
    }
    s = end;
  }
}

}  // namespace qx11
