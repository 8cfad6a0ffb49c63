// The production geometry without its weights: a sparse q4 pack (every payload a hole,
// so all weights are zero) and a generated 130560-id tokenizer. Exercises the census,
// session, step and prefill sizing at real size, and a one-token smoke run whose zero
// logits give token 0.
#include <fstream>

#include <gtest/gtest.h>

#include "model-server/engine/feature_engine.hpp"
#include "model-server/engine/tokenizer.hpp"
#include "model-server/testing/model_gen.hpp"
#include "model-server/tests/test_support.hpp"

namespace qx11 {
namespace {

TEST(Qx11FullSize, SparseProductionPackRunsOneToken) {
  testing_support::TempDir dir;
  const GeometryProfile p = GeometryProfile::production();
  testgen::writeSparseModelPack(dir / "text-q4.bin", p, testgen::Lane::q4);
  std::ofstream(dir / "tokenizer.json") << testgen::tokenizerJson(p.vocab);
  const Qx11Tokenizer tok = qx11ParseTokenizer((dir / "tokenizer.json").string(), p.vocab);
  const auto ids = tok.encode("a decision prompt", true);
  ASSERT_FALSE(ids.empty());

  CpuDevice device(2);
  Qx11FeatureEngine fe;
  qx11FeatureEngineInit(fe, &device, (dir / "text-q4.bin").string(), p.serverTaps, 256, 32, p);
  EXPECT_EQ(fe.laneLabel, "qx20_mm_q4 (SPEC-06 rev2 int4 tile, f16 block scales, zero 8)");
  EXPECT_EQ(fe.session.kCache.size(), size_t{256} * 42 * 2 * 128 * 2);
  EXPECT_EQ(fe.step.tapHistory.size(), size_t{256} * 5 * 2048 * 2);
  EXPECT_EQ(fe.step.ropeTable.size(), size_t{256} * 64 * 8);
  EXPECT_EQ(qx11PrefillWide(fe.prefill, fe.step, {ids.back()}, true), 0u);
  const float* logits = fe.prefill.buffers.logits.as<float>();
  EXPECT_EQ(logits[0], 0.0f);
  EXPECT_EQ(logits[p.vocab - 1], 0.0f);
}

}  // namespace
}  // namespace qx11
