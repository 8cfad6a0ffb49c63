// Speculative block verification on a small model with the GQA shape the verifier
// requires (qHeads = 8 x kvHeads).
#include <functional>

#include <gtest/gtest.h>

#include "model-server/engine/cpu_kernels.hpp"
#include "model-server/engine/draft_plan.hpp"
#include "model-server/engine/feature_engine.hpp"
#include "model-server/engine/lora.hpp"
#include "model-server/engine/qx11_error.hpp"
#include "model-server/engine/tops.hpp"
#include "model-server/engine/verify.hpp"
#include "model-server/testing/model_gen.hpp"
#include "model-server/tests/test_support.hpp"

namespace qx11 {
namespace {

using testgen::Lane;

GeometryProfile verifyProfile() {
  GeometryProfile p = GeometryProfile::tiny();
  p.name = "verify";
  p.layers = 2;
  p.hidden = 512;
  p.inter = 512;
  p.qHeads = 8;
  p.kvHeads = 1;
  p.headDim = 64;
  p.vocab = 256;
  p.ctx = 64;
  return p;
}

struct VerifyModel {
  testing_support::TempDir dir;
  GeometryProfile profile = verifyProfile();
  VerifyModel() {
    const auto m = testgen::MasterModel::generate(profile, 77);
    testgen::writeFile(dir / "text-q8.bin", testgen::serializePack(testgen::packSpec(m, Lane::q8)));
  }
};

VerifyModel& model() {
  // Built once per test process and removed with its folder at exit.
  static VerifyModel shared;
  return shared;
}

struct Target {
  CpuDevice device{2};
  Qx11FeatureEngine fe;
  Target() {
    const auto& p = model().profile;
    qx11FeatureEngineInit(fe, &device, (model().dir / "text-q8.bin").string(), {1, 2}, p.ctx, 32, p);
  }
  void prefill(const std::vector<uint32_t>& t) { qx11PrefillWide(fe.prefill, fe.step, t, false); }
  uint32_t decode(uint32_t t) { return qx11StepDecode(fe.step, t); }
};

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Qx11Error& e) {
    return e.what();
  }
  return "ok";
}

TEST(Qx11Verify, ChainBlocksMatchSequentialDecoding) {
  const std::vector<uint32_t> prefix = {3, 9, 27, 81, 243};
  const uint32_t block[8] = {5, 6, 7, 8, 9, 10, 11, 12};
  Target verified, decoded;
  verified.prefill(prefix);
  decoded.prefill(prefix);
  Qx11Verify16 helper;
  uint32_t out[8];
  qx11StepVerifyBatched(helper, verified.fe.step, block, 8, out);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(decoded.decode(block[i]), out[i]) << i;
  EXPECT_EQ(verified.fe.session.position, decoded.fe.session.position);
  EXPECT_EQ(helper.commits, 1u);
  EXPECT_GT(helper.lastDispatches, 0u);
  // The tap history holds the block's rows like a decode would have written them.
  const size_t row = 2 * model().profile.hidden;
  const uint16_t* a = verified.fe.step.tapHistory.as<uint16_t>();
  const uint16_t* b = decoded.fe.step.tapHistory.as<uint16_t>();
  EXPECT_TRUE(std::equal(a + 5 * row, a + 13 * row, b + 5 * row));
}

TEST(Qx11Verify, TreeBlocksSeeTheirPathAndRowMovesCompleteTheChain) {
  const std::vector<uint32_t> prefix = {4, 8, 15, 16};
  const uint32_t root = 23, chain[3] = {42, 1, 2}, siblings[3] = {kQx11NoSibling, 77, kQx11NoSibling};
  const Qx11TreeBlock block = qx11PlanSiblings(root, chain, 3, siblings, 8);
  Target tree;
  tree.prefill(prefix);
  Qx11Verify16 helper;
  uint32_t post[8];
  qx11StepVerifyTree(helper, tree.fe.step, block.tokens.data(), block.parents.data(), 8, post);

  // The chain rows see exactly what a chain block of (root, 42, 1, 2) sees.
  Target chainTarget;
  chainTarget.prefill(prefix);
  Qx11Verify16 chainHelper;
  const uint32_t chainTokens[4] = {root, 42, 1, 2};
  uint32_t chainPost[4];
  qx11StepVerifyBatched(chainHelper, chainTarget.fe.step, chainTokens, 4, chainPost);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post[i], chainPost[i]) << i;

  // The sibling row (77 in place of 1) sees root, 42, 77 at rotary positions P..P+2.
  Target alt;
  alt.prefill(prefix);
  const uint32_t viaSibling[3] = {alt.decode(root), alt.decode(42), alt.decode(77)};
  EXPECT_EQ(post[4], viaSibling[2]);
  (void)viaSibling;

  // Accept the sibling path and move its slot where the chain would have put it; the
  // next decode then matches the target that decoded that path directly.
  const uint32_t posteriors[8] = {42, 77, post[2], post[3], post[4], post[5], post[6], post[7]};
  uint32_t acceptedRow = 0, next = 0;
  const uint32_t accepted = qx11AcceptSiblings(block, posteriors, &acceptedRow, &next);
  ASSERT_EQ(accepted, 2u);
  ASSERT_EQ(acceptedRow, 4u);
  const uint32_t P = static_cast<uint32_t>(prefix.size());
  qx11VerifyMoveRow(helper, tree.fe.step, P + acceptedRow, P + 2);
  tree.fe.session.position = P + 3;
  EXPECT_EQ(tree.decode(next), alt.decode(next));
  EXPECT_EQ(tree.fe.step.lastLogits, alt.fe.step.lastLogits);
}

TEST(Qx11Verify, Refusals) {
  const uint32_t block[16] = {};
  uint32_t out[16];
  {
    Target t;
    Qx11Verify16 h;
    EXPECT_EQ(errorOf([&] { qx11StepVerifyBatched(h, t.fe.step, block, 5, out); }),
              "qx11-verify16: verify width not in the SPEC-22 width set");
    EXPECT_EQ(errorOf([&] { qx11StepVerifyTree(h, t.fe.step, block, nullptr, 4, out); }),
              "qx11-verify16: SPEC-23 tree block without parents");
    EXPECT_EQ(errorOf([&] { qx11VerifyMoveRow(h, t.fe.step, 0, 1); }),
              "qx11-verify16: SPEC-23 row move before the verifier ran");
    const uint32_t badParents[4] = {0, 0, 3, 0};
    EXPECT_EQ(errorOf([&] { qx11StepVerifyTree(h, t.fe.step, block, badParents, 4, out); }),
              "qx11-verify16: SPEC-23 tree parent must precede its row");
    Qx11VerifyEncoded chain = qx11VerifyEncode(h, t.fe.step, 4, false);
    const uint32_t parents[4] = {0, 0, 1, 2};
    EXPECT_EQ(errorOf([&] { qx11VerifyCommit(h, t.fe.step, chain, block, out, parents); }),
              "qx11-verify16: SPEC-23 parents for a block encoded without the tree pipelines");
    t.fe.step.tapLayers = {1};
    EXPECT_EQ(errorOf([&] { qx11StepVerifyBatched(h, t.fe.step, block, 4, out); }),
              "qx11-verify16: helper rebound or target storage/geometry/taps changed");
  }
  {
    Target t;
    t.prefill(std::vector<uint32_t>(t.fe.ctx - 15, 1));
    Qx11Verify16 h;
    EXPECT_EQ(errorOf([&] { qx11StepVerifyBatched(h, t.fe.step, block, 4, out); }),
              "qx11-verify16: geometry, causal position or attention contract mismatch");
  }
  {
    Target t;
    QxLora lora;
    t.fe.session.adapter = &lora;
    Qx11Verify16 h;
    EXPECT_EQ(errorOf([&] { qx11StepVerifyBatched(h, t.fe.step, block, 4, out); }),
              "qx11-verify16: requires an idle target without an adapter");
  }
  {
    // The tiny profile's 2 query heads per kv head is outside the verifier's GQA shape.
    testing_support::TempDir dir;
    const auto tinyProfile = GeometryProfile::tiny();
    const auto m = testgen::MasterModel::generate(tinyProfile, 1);
    testgen::writeFile(dir / "t.bin", testgen::serializePack(testgen::packSpec(m, Lane::bf16)));
    CpuDevice device(1);
    Qx11FeatureEngine fe;
    qx11FeatureEngineInit(fe, &device, (dir / "t.bin").string(), {1}, 64, 32, tinyProfile);
    Qx11Verify16 h;
    EXPECT_EQ(errorOf([&] { qx11StepVerifyBatched(h, fe.step, block, 4, out); }),
              "qx11-verify16: geometry, causal position or attention contract mismatch");
  }
}

TEST(Qx11Tops, SplitPlanAndGroups) {
  const struct {
    uint16_t encoding;
    uint32_t n, k, want;
  } kCases[] = {
      {kEncBlkq8, 2048, 2048, 4}, {kEncBlkq4, 6144, 2048, 4}, {kEncBlkq8, 2048, 6144, 12}, {kEncRaw, 10240, 2048, 1},
      {kEncRaw, 5120, 2048, 2},   {kEncRaw, 2560, 2048, 4},   {kEncRaw, 1280, 2048, 8},    {kEncRaw, 640, 2048, 16},
      {kEncRaw, 640, 2112, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.encoding) + " " + std::to_string(c.n) + "x" + std::to_string(c.k));
    EXPECT_EQ(qx11TopsSplits(c.encoding, c.n, c.k), c.want);
  }
  EXPECT_EQ(errorOf([] { qx11TopsSplits(kEncBlkq8, 2048, 8704); }),
            "qx11-tops: blkq group K outside the rev4/rev2 slice contract (K % 512 == 0, K / 512 <= 16)");
  EXPECT_EQ(errorOf([] { qx11TopsSplits(kEncRaw, 100, 2048); }),
            "qx11-tops: group outside the lane's tile contract (N % 64, K % KC)");

  // A q, k, v group computes the three projections side by side, as the row GEMM does.
  Target t;
  const Qx11Layer& L = t.fe.pack.layers[0];
  const Qx11Tensor* qkv[3] = {L.q, L.k, L.v};
  const Qx11TopsGroup g = qx11TopsMakeGroup(qkv, 3);
  EXPECT_EQ(g.N, 512u + 64 + 64);
  EXPECT_EQ(g.end0, 512u);
  EXPECT_EQ(g.end1, 576u);
  const uint32_t K = g.K, width = 3;
  std::vector<float> x(width * K), y(width * g.N), ref(width * 64);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.01f * static_cast<float>(i % 97) - 0.3f;
  std::vector<float> parts(qx11TopsPartsBytes(qkv, 3, width) / 4 + 1);
  // K = 512 is one q8 slice: a single dispatch, no partials.
  EXPECT_EQ(qx11TopsPartsBytes(qkv, 3, width), 0u);
  EXPECT_EQ(qx11EncTops(t.fe.gemm, t.fe.pack.addr, qkv, 3, x.data(), width, y.data(), parts.data()), 1u);
  gemmRows(t.device, t.fe.pack.addr, *L.v, x.data(), width, ref.data(), 64);
  for (uint32_t r = 0; r < width; ++r) {
    for (uint32_t j = 0; j < 64; ++j) ASSERT_EQ(y[r * g.N + 576 + j], ref[r * 64 + j]);
  }
  // The raw bf16 head [256, 512] splits 8 ways (K not a multiple of 1024).
  EXPECT_EQ(qx11TopsPackPartsBytes(t.fe.pack, 16), 16u * 256 * 8 * 4);
}

}  // namespace
}  // namespace qx11
