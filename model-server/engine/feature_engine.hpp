// The feature engine the model server builds at start-up around its text pack: one
// pack, projection kernels, session, decoding step with taps and a wide prefill. A plan
// names tokens, the tap planes wanted and whether the final normalised state is wanted;
// running it prefills block by block from position 0 and copies each row's planes out.
//
//   Qx11FeatureEngine engine;
//   qx11FeatureEngineInit(engine, &device, dir + "/text-q8.bin", {14, 21, 28, 35, 42}, 4096, 512);
//   Qx11FeatureRun run;
//   qx11FeatureRunPlan(engine, plan, [] { return false; }, run);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model-server/engine/gemm.hpp"
#include "model-server/engine/geometry_profile.hpp"
#include "model-server/engine/pack.hpp"
#include "model-server/engine/prefill.hpp"
#include "model-server/engine/session.hpp"
#include "model-server/engine/step.hpp"

namespace qx11 {

struct Qx11FeatureEngine {
  Qx11Pack pack;
  Qx11Gemm gemm;
  Qx11Session session;
  Qx11Step step;
  Qx11PrefillWide prefill;
  std::vector<uint32_t> taps;  // 1-based tap numbers in the caller's order
  uint32_t ctx = 0;
  uint32_t blockRows = 0;
  std::string laneLabel;
};

struct Qx11FeaturePlan {
  std::vector<uint32_t> tokens;
  uint32_t firstStop = 0;
  std::vector<uint32_t> planes;
  bool withFinal = false;
};

struct Qx11FeatureRun {
  std::vector<uint16_t> features;  // [row][plane][hidden] bf16
  uint32_t rowsDone = 0;
  uint32_t chunks = 0;
  double gpuSeconds = 0;
  bool cancelled = false;
};

// Failures throw Qx11Error with prefix "qx11-feature" (or the failing unit's prefix).
// The engine must not move after init (the session and step point into it).
void qx11FeatureEngineInit(Qx11FeatureEngine& engine, CpuDevice* device, const std::string& packPath,
                           const std::vector<uint32_t>& taps, uint32_t ctx, uint32_t blockRows,
                           const GeometryProfile& lane = GeometryProfile::production());
void qx11FeatureRunPlan(Qx11FeatureEngine& engine, const Qx11FeaturePlan& plan, const std::function<bool()>& shouldStop,
                        Qx11FeatureRun& run);

}  // namespace qx11
