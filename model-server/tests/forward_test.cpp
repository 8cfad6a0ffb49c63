// End to end on a tiny generated model: wide prefill against an independent double
// reference forward, the host forward and the decoding step; prefix reuse; thread-count
// invariance; request-level failures that leave the session usable.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "model-server/engine/bf16.hpp"
#include "model-server/engine/feature_engine.hpp"
#include "model-server/engine/qx11_error.hpp"
#include "model-server/engine/reference_ops.hpp"
#include "model-server/engine/sampler.hpp"
#include "model-server/testing/model_gen.hpp"
#include "model-server/tests/test_support.hpp"

namespace qx11 {
namespace {

using testgen::Lane;

struct TinyModel {
  testing_support::TempDir dir;
  GeometryProfile profile = GeometryProfile::tiny();
  testgen::MasterModel master = testgen::MasterModel::generate(profile, 2026);
  TinyModel() { testgen::writeModelDir(dir.path(), master); }
  std::string pack(Lane lane) const { return (dir / testgen::laneFile(lane)).string(); }
};

TinyModel& tiny() {
  // Built once per test process and removed with its folder at exit.
  static TinyModel shared;
  return shared;
}

const Lane kLanes[] = {Lane::bf16, Lane::q8, Lane::q4};

std::vector<uint32_t> prompt(uint32_t n, uint64_t seed) {
  testgen::Prng rng(seed);
  std::vector<uint32_t> t(n);
  for (auto& x : t) x = static_cast<uint32_t>(rng.next() % tiny().profile.vocab);
  return t;
}

// An engine over one lane of the tiny model.
struct Engine {
  CpuDevice device;
  Qx11FeatureEngine fe;
  explicit Engine(Lane lane, unsigned threads = 2, uint32_t blockRows = 32) : device(threads) {
    const auto& p = tiny().profile;
    qx11FeatureEngineInit(fe, &device, tiny().pack(lane), p.serverTaps, p.ctx, blockRows, p);
  }
  uint32_t prefill(const std::vector<uint32_t>& tokens, bool head = true) {
    return qx11PrefillWide(fe.prefill, fe.step, tokens, head);
  }
  std::vector<float> logits() const {
    const float* l = fe.prefill.buffers.logits.as<float>();
    return std::vector<float>(l, l + fe.pack.geometry.vocab);
  }
};

// Independent reference: double arithmetic with bf16 rounding where the engine stores
// bf16 (residual, normed rows, rotated q, the caches, attention output, SwiGLU output).
std::vector<double> referenceLogits(Lane lane, const std::vector<uint32_t>& tokens) {
  const auto& m = tiny().master;
  const auto& g = tiny().profile;
  auto W = [&](const std::string& name) { return testgen::laneWeights(m, name, lane); };
  auto r16 = [](double v) { return static_cast<double>(roundBf16(static_cast<float>(v))); };
  const uint32_t H = g.hidden, D = g.headDim, Q = g.qHeads * D, KV = g.kvHeads * D, n = tokens.size();
  auto matvec = [&](const std::vector<float>& w, const std::vector<double>& x, uint32_t rows) {
    std::vector<double> y(rows, 0.0);
    const size_t k = x.size();
    for (uint32_t j = 0; j < rows; ++j) {
      for (size_t c = 0; c < k; ++c) y[j] += double(w[j * k + c]) * x[c];
    }
    return y;
  };
  auto norm = [&](const std::vector<double>& x, const std::vector<float>& w) {
    double ss = 0;
    for (double v : x) ss += v * v;
    const double scale = 1.0 / std::sqrt(ss / x.size() + 1e-6);
    std::vector<double> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) out[i] = r16(r16(x[i] * scale) * w[i]);
    return out;
  };
  std::vector<std::vector<double>> res(n, std::vector<double>(H));
  const auto& embed = m.weights.at("model.embed_tokens.weight");
  for (uint32_t r = 0; r < n; ++r) {
    for (uint32_t i = 0; i < H; ++i) res[r][i] = embed[size_t{tokens[r]} * H + i];
  }
  std::vector<float> inv(D / 2);
  qx11RopeTable(inv.data(), D, kRopeBase);
  auto rope = [&](std::vector<double>& x, uint32_t heads, uint32_t pos) {
    for (uint32_t h = 0; h < heads; ++h) {
      for (uint32_t i = 0; i < D / 2; ++i) {
        const double th = double(float(pos) * inv[i]);
        const double a = x[h * D + i], b = x[h * D + i + D / 2];
        x[h * D + i] = r16(a * std::cos(th) - std::sin(th) * b);
        x[h * D + i + D / 2] = r16(a * std::sin(th) + std::cos(th) * b);
      }
    }
  };
  std::vector<double> lastNormed;
  for (uint32_t l = 0; l < g.layers; ++l) {
    const std::string pre = "model.layers." + std::to_string(l) + ".";
    const auto wq = W(pre + "self_attn.q_proj.weight"), wk = W(pre + "self_attn.k_proj.weight"),
               wv = W(pre + "self_attn.v_proj.weight"), wo = W(pre + "self_attn.o_proj.weight"),
               wg = W(pre + "mlp.gate_proj.weight"), wu = W(pre + "mlp.up_proj.weight"),
               wd = W(pre + "mlp.down_proj.weight");
    const auto& inN = m.weights.at(pre + "input_layernorm.weight");
    const auto& postN = m.weights.at(pre + "post_attention_layernorm.weight");
    std::vector<std::vector<double>> qs(n), ks(n), vs(n);
    for (uint32_t r = 0; r < n; ++r) {
      const auto h = norm(res[r], inN);
      qs[r] = matvec(wq, h, Q);
      ks[r] = matvec(wk, h, KV);
      vs[r] = matvec(wv, h, KV);
      rope(qs[r], g.qHeads, r);
      rope(ks[r], g.kvHeads, r);
      for (auto& x : vs[r]) x = r16(x);
    }
    for (uint32_t r = 0; r < n; ++r) {
      std::vector<double> att(Q);
      for (uint32_t h = 0; h < g.qHeads; ++h) {
        const uint32_t kvh = h / (g.qHeads / g.kvHeads);
        std::vector<double> s(r + 1);
        double best = -1e300, sum = 0;
        for (uint32_t j = 0; j <= r; ++j) {
          double dot = 0;
          for (uint32_t d = 0; d < D; ++d) dot += qs[r][h * D + d] * ks[j][kvh * D + d];
          s[j] = dot / std::sqrt(double(D));
          best = std::max(best, s[j]);
        }
        for (auto& x : s) sum += (x = std::exp(x - best));
        for (uint32_t d = 0; d < D; ++d) {
          double o = 0;
          for (uint32_t j = 0; j <= r; ++j) o += s[j] * vs[j][kvh * D + d];
          att[h * D + d] = r16(o / sum);
        }
      }
      const auto o = matvec(wo, att, H);
      for (uint32_t i = 0; i < H; ++i) res[r][i] = r16(res[r][i] + o[i]);
      const auto h2 = norm(res[r], postN);
      const auto gt = matvec(wg, h2, g.inter), up = matvec(wu, h2, g.inter);
      std::vector<double> act(g.inter);
      for (uint32_t i = 0; i < g.inter; ++i) act[i] = r16(gt[i] / (1 + std::exp(-gt[i])) * up[i]);
      const auto d = matvec(wd, act, H);
      for (uint32_t i = 0; i < H; ++i) res[r][i] = r16(res[r][i] + d[i]);
    }
  }
  lastNormed = norm(res[n - 1], m.weights.at("model.norm.weight"));
  return matvec(m.weights.at("lm_head.weight"), lastNormed, g.vocab);
}

double topTwoMargin(const std::vector<double>& v) {
  double a = -1e300, b = -1e300;
  for (double x : v) {
    if (x > a) {
      b = a;
      a = x;
    } else if (x > b) {
      b = x;
    }
  }
  return a - b;
}

// The generated model directory carries a manifest whose BLAKE3 digests agree with b3sum.
TEST(Qx11ModelDir, ManifestDigestsMatchB3sum) {
  std::ifstream f(tiny().dir / "MANIFEST.json");
  std::string manifest((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string cmd = "b3sum --no-names " + (tiny().dir / "text-q8.bin").string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char hex[65] = {};
  ASSERT_EQ(std::fread(hex, 1, 64, p), 64u) << "b3sum missing? run scripts/bootstrap";
  ::pclose(p);
  EXPECT_NE(manifest.find("\"text-q8.bin\":{\"blake3\":\"blake3:" + std::string(hex) + "\"}"), std::string::npos)
      << manifest;
}

TEST(Qx11Prefill, MatchesDoubleReferenceInEveryLane) {
  const auto tokens = prompt(45, 1);  // two blocks of 32 rows: 32 + 13
  for (Lane lane : kLanes) {
    SCOPED_TRACE(testgen::laneFile(lane));
    Engine e(lane);
    const uint32_t next = e.prefill(tokens);
    EXPECT_EQ(e.fe.session.position, tokens.size());
    const auto got = e.logits();
    const auto ref = referenceLogits(lane, tokens);
    double maxAbs = 0, maxDiff = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      maxAbs = std::max(maxAbs, std::fabs(ref[i]));
      maxDiff = std::max(maxDiff, std::fabs(ref[i] - got[i]));
    }
    // bf16 storage points differ between f32 and double arithmetic by at most one bf16
    // step (2^-8 relative) where a value lands near a rounding boundary; through six
    // layers that stays near half a percent of the logit scale (bound 1.5%).
    EXPECT_LT(maxDiff, 0.015 * maxAbs) << "max |logit| " << maxAbs;
    size_t refArg = 0;
    for (size_t i = 1; i < ref.size(); ++i) refArg = ref[i] > ref[refArg] ? i : refArg;
    if (topTwoMargin(ref) > 2 * maxDiff) {
      EXPECT_EQ(next, refArg);
    }
  }
}

TEST(Qx11Prefill, StepHostForwardAndPrefixReuseAgree) {
  const auto a = prompt(20, 2), b = prompt(9, 3);
  std::vector<uint32_t> ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  for (Lane lane : kLanes) {
    SCOPED_TRACE(testgen::laneFile(lane));
    Engine whole(lane);
    const uint32_t wholeNext = whole.prefill(ab);
    const auto wholeLogits = whole.logits();

    // Prefix reuse: A then B continues the cache and gives the same bits.
    Engine split(lane);
    split.prefill(a, false);
    EXPECT_EQ(split.prefill(b), wholeNext);
    EXPECT_EQ(split.logits(), wholeLogits);

    // The decoding step runs the same kernels one row at a time.
    Engine stepped(lane);
    stepped.prefill(a, false);
    uint32_t next = 0;
    for (uint32_t t : b) next = qx11StepDecode(stepped.fe.step, t);
    EXPECT_EQ(next, wholeNext);
    EXPECT_EQ(stepped.fe.step.lastLogits, wholeLogits);

    // The host reference forward rounds every projection to bf16: close, not equal.
    Engine host(lane);
    qx11ForwardTokens(host.fe.session, ab.data(), static_cast<uint32_t>(ab.size()), qx11MetalAttention(host.fe.session),
                      nullptr, 0);
    double maxAbs = 0, maxDiff = 0;
    for (size_t i = 0; i < wholeLogits.size(); ++i) {
      maxAbs = std::max(maxAbs, double(std::fabs(wholeLogits[i])));
      maxDiff = std::max(maxDiff, double(std::fabs(wholeLogits[i] - host.fe.session.logits[i])));
      EXPECT_EQ(f32Bits(host.fe.session.logits[i]) & 0xFFFF, 0u) << "host logits are bf16 values";
    }
    EXPECT_LT(maxDiff, 0.05 * maxAbs);
  }
}

TEST(Qx11Prefill, ResultsDoNotDependOnThreadCount) {
  const auto tokens = prompt(70, 4);  // blocks of 32 rows take the sgemm path
  for (Lane lane : kLanes) {
    SCOPED_TRACE(testgen::laneFile(lane));
    Engine one(lane, 1, 32), many(lane, 4, 32);
    EXPECT_EQ(one.prefill(tokens), many.prefill(tokens));
    EXPECT_EQ(one.logits(), many.logits());
  }
  // Another block size changes the product's kernel (sgemm tiles against the fused
  // dot), not the result beyond f32 rounding.
  Engine small(Lane::q4, 2, 32), large(Lane::q4, 2, 64);
  small.prefill(tokens);
  large.prefill(tokens);
  const auto a = small.logits(), b = large.logits();
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 0.02) << i;
}

TEST(Qx11Prefill, RequestErrorsFailTheRequestOnly) {
  Engine e(Lane::q8);
  const uint32_t vocab = e.fe.pack.geometry.vocab;
  const auto good = prompt(10, 5);
  e.prefill(good, false);
  const uint32_t before = e.fe.session.position;
  std::vector<uint32_t> bad = {1, 2, vocab};
  try {
    e.prefill(bad);
    FAIL() << "an id outside the vocabulary was accepted";
  } catch (const Qx11Error& err) {
    EXPECT_STREQ(err.what(), "qx11-prefill-wide: token outside target vocabulary");
  }
  EXPECT_EQ(e.fe.session.position, before);
  try {
    qx11StepDecode(e.fe.step, vocab);
    FAIL();
  } catch (const Qx11Error& err) {
    EXPECT_STREQ(err.what(), "qx11-step: token id out of vocab");
  }
  // The engine still serves the next request.
  Engine fresh(Lane::q8);
  std::vector<uint32_t> more = prompt(4, 6);
  std::vector<uint32_t> all = good;
  all.insert(all.end(), more.begin(), more.end());
  EXPECT_EQ(e.prefill(more), fresh.prefill(all));
}

// The instant decision tail runs the block without the causal mask: the first row then
// sees the rows after it.
TEST(Qx11Prefill, NonCausalRowsSeeTheWholeBlock) {
  const std::vector<uint32_t> a = {5, 6, 7, 8}, b = {5, 9, 10, 11};
  auto firstRowTap = [&](const std::vector<uint32_t>& tokens, bool causal) {
    Engine e(Lane::bf16);
    e.fe.prefill.causal = causal;
    e.prefill(tokens, false);
    const uint32_t H = e.fe.pack.geometry.hidden;
    const uint16_t* row = e.fe.step.tapHistory.as<uint16_t>();  // position 0, first tap
    return std::vector<uint16_t>(row, row + H);
  };
  EXPECT_EQ(firstRowTap(a, true), firstRowTap(b, true));
  EXPECT_NE(firstRowTap(a, false), firstRowTap(b, false));
}

TEST(Qx11Session, AttentionCallbackAndForwardLimits) {
  Engine e(Lane::bf16);
  Qx11Session& s = e.fe.session;
  const Qx11AttentionFn fn = qx11MetalAttention(s);
  EXPECT_EQ(qx11MetalAttention(s), fn);
  std::vector<uint16_t> q(size_t{s.geometry->qHeads} * s.geometry->headDim, 0);
  std::vector<float> out(q.size());
  auto err = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const Qx11Error& x) {
      return std::string(x.what());
    }
    return std::string("ok");
  };
  EXPECT_EQ(err([&] { fn(&s, 0, q.data(), 0, out.data()); }), "qx11-forward: seq_lens outside [rows, maxSeq]; kernel would NaN");
  EXPECT_EQ(err([&] { fn(&s, 0, q.data(), s.maxSeq + 1, out.data()); }),
            "qx11-forward: seq_lens outside [rows, maxSeq]; kernel would NaN");
  EXPECT_EQ(err([&] { fn(&s, 0, q.data(), s.maxSeq, out.data()); }), "ok");
  const uint32_t bad = s.geometry->vocab;
  EXPECT_EQ(err([&] { qx11ForwardTokens(s, &bad, 1, fn, nullptr, 0); }), "qx11-forward: token id out of vocab");
  EXPECT_EQ(s.position, 0u);
  const std::vector<uint32_t> five = {1, 2, 3, 4, 5};
  std::vector<float> rows(5 * size_t{s.geometry->vocab}, -1.0f);
  qx11ForwardTokens(s, five.data(), 5, fn, rows.data(), s.geometry->vocab);
  for (size_t r = 0; r < 5; ++r) EXPECT_NE(rows[r * s.geometry->vocab], -1.0f) << "row " << r << " written";
  const std::vector<uint32_t> rest(s.maxSeq - s.position, 1);
  EXPECT_EQ(err([&] { qx11ForwardTokens(s, rest.data(), rest.size() + 1, fn, nullptr, 0); }),
            "qx11-forward: sequence beyond maxSeq");
}

TEST(Qx11Prefill, BlockBoundariesAndCapacity) {
  Engine e(Lane::bf16);
  const uint32_t ctx = e.fe.ctx;
  e.prefill(prompt(32, 7), false);
  EXPECT_EQ(e.fe.prefill.blocks, 1u);
  e.prefill(prompt(33, 8), false);
  EXPECT_EQ(e.fe.prefill.blocks, 3u);
  const auto rest = prompt(ctx - e.fe.session.position, 9);
  e.prefill(rest, true);
  EXPECT_EQ(e.fe.session.position, ctx);
  try {
    e.prefill({1});
    FAIL();
  } catch (const Qx11Error& err) {
    EXPECT_STREQ(err.what(), "qx11-prefill-wide: prefill tokens empty, outside capacity, or step busy");
  }
}

TEST(Qx11Step, SubmissionSlotsAndCapacity) {
  Engine e(Lane::bf16);
  const uint32_t ctx = e.fe.ctx;
  auto err = [](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Qx11Error& x) {
      return std::string(x.what());
    }
    return std::string("ok");
  };
  EXPECT_EQ(err([&] { qx11StepWait(e.fe.step); }), "qx11-step: no step in flight");
  // Two submissions may be outstanding; results come back in submission order, and a
  // fed-back submission reads the previous result.
  qx11StepSubmit(e.fe.step, 7, false);
  qx11StepSubmit(e.fe.step, 0, true);
  EXPECT_EQ(err([&] { qx11StepSubmit(e.fe.step, 1, false); }), "qx11-step: two steps in flight: wait before submitting");
  EXPECT_EQ(err([&] { qx11StepDecode(e.fe.step, 1); }), "qx11-step: qx11StepDecode with steps in flight");
  const uint32_t first = qx11StepWait(e.fe.step);
  const uint32_t second = qx11StepWait(e.fe.step);
  Engine ref(Lane::bf16);
  EXPECT_EQ(qx11StepDecode(ref.fe.step, 7), first);
  EXPECT_EQ(qx11StepDecode(ref.fe.step, first), second);
  e.prefill(prompt(ctx - 3, 15), false);
  qx11StepDecode(e.fe.step, 1);
  EXPECT_EQ(e.fe.session.position, ctx);
  EXPECT_EQ(err([&] { qx11StepDecode(e.fe.step, 1); }), "qx11-step: sequence beyond maxSeq");
}

TEST(Qx11Step, Verify16MatchesSixteenDecodesAndCaptures) {
  const auto a = prompt(5, 12), b = prompt(16, 13);
  std::array<uint32_t, 16> block;
  std::copy(b.begin(), b.end(), block.begin());
  Engine verify(Lane::q4), decode(Lane::q4);
  qx11StepEnableCapture(decode.fe.step, 5, 4);
  verify.prefill(a, false);
  decode.prefill(a, false);
  const auto out = qx11StepVerify16(verify.fe.step, block);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(qx11StepDecode(decode.fe.step, block[i]), out[i]) << i;
  EXPECT_EQ(verify.fe.step.lastLogits, decode.fe.step.lastLogits);
  EXPECT_EQ(verify.fe.session.position, decode.fe.session.position);

  // Capture holds the layer outputs and SwiGLU rows of positions 5..8; the last layer's
  // output equals the tap of that layer.
  const auto& g = tiny().profile;
  const uint16_t* hidden = decode.fe.step.captureHidden.as<uint16_t>();
  const uint16_t* tapRow = decode.fe.step.tapHistory.as<uint16_t>() + (size_t{5} * 3 + 2) * g.hidden;
  EXPECT_TRUE(std::equal(tapRow, tapRow + g.hidden, hidden + size_t{g.layers - 1} * g.hidden));
  const uint16_t* inter = decode.fe.step.captureInter.as<uint16_t>() + size_t{3} * g.layers * g.inter;
  EXPECT_TRUE(std::any_of(inter, inter + g.inter, [](uint16_t v) { return v != 0; }));

  auto err = [](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Qx11Error& e) {
      return std::string(e.what());
    }
    return std::string("ok");
  };
  EXPECT_EQ(err([&] { qx11StepEnableCapture(verify.fe.step, 0, 1); }),
            "qx11-taps: enable capture before the first token, once, with rows > 0");
  Engine fresh(Lane::bf16);
  EXPECT_EQ(err([&] { qx11StepEnableCapture(fresh.fe.step, g.ctx - 4, 5); }),
            "qx11-taps: capture range exceeds the session capacity");
  EXPECT_EQ(err([&] { qx11StepEnableCapture(fresh.fe.step, g.ctx - 4, 4); }), "ok");
  fresh.prefill(prompt(g.ctx - 10, 14), false);
  EXPECT_EQ(err([&] { qx11StepVerify16(fresh.fe.step, block); }),
            "qx11-verify: verification requires an idle session and 16 free positions");
}

TEST(Qx11Prefill, AttachedSamplerDrawsTheHeadToken) {
  const auto tokens = prompt(12, 11);
  Engine greedy(Lane::q8);
  const uint32_t argmax = greedy.prefill(tokens);
  Qx21Sampler cold, warm;
  qx21SamplerInit(cold, &greedy.device, tiny().profile.vocab, 1, {1e-4f, 1.0f, 5});
  qx21SamplerInit(warm, &greedy.device, tiny().profile.vocab, 1, {5.0f, 1.0f, 5});
  Engine a(Lane::q8), b(Lane::q8);
  a.fe.step.sampler = &cold;
  EXPECT_EQ(a.prefill(tokens), argmax) << "a near-zero temperature is greedy";
  b.fe.step.sampler = &warm;
  const uint32_t first = b.prefill(tokens);
  b.fe.session.position = 0;
  EXPECT_EQ(b.prefill(tokens), first) << "same seed, position and logits: same token";
  // The step samples too, keyed by its position.
  const uint32_t next = qx11StepDecode(b.fe.step, first);
  EXPECT_LT(next, tiny().profile.vocab);
}

TEST(Qx11FeatureEngine, PlansCopyTapsAndFinalState) {
  Engine e(Lane::q8);
  Qx11FeaturePlan plan;
  plan.tokens = prompt(50, 10);
  plan.firstStop = 10;
  plan.planes = {0, 2};
  plan.withFinal = true;
  int asked = 0;
  Qx11FeatureRun run;
  qx11FeatureRunPlan(e.fe, plan, [&] { ++asked; return false; }, run);
  EXPECT_EQ(run.rowsDone, 50u);
  EXPECT_EQ(run.chunks, 3u);  // [0,10) [10,42) [42,50)
  EXPECT_EQ(asked, 2);
  const uint32_t H = e.fe.pack.geometry.hidden;
  ASSERT_EQ(run.features.size(), size_t{50} * 3 * H);
  // The last tap (after the last layer) normalised is the final plane.
  const uint16_t* last = run.features.data() + (size_t{49} * 3 + 2) * H;
  bool anyNonZero = false;
  for (uint32_t i = 0; i < H; ++i) anyNonZero |= last[i] != 0;
  EXPECT_TRUE(anyNonZero);

  Qx11FeatureRun cancelled;
  qx11FeatureRunPlan(e.fe, plan, [] { return true; }, cancelled);
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.rowsDone, 10u);
  EXPECT_EQ(cancelled.chunks, 1u);
  // Runs restart at position 0: the first rows equal the full run's.
  EXPECT_TRUE(std::equal(run.features.begin(), run.features.begin() + 10 * 3 * H, cancelled.features.begin()));
}

TEST(Qx11FeatureEngine, RefusalsCarryTheirMessages) {
  const auto& p = tiny().profile;
  struct Case {
    const char* name;
    std::vector<uint32_t> taps;
    uint32_t ctx, block;
    GeometryProfile lane;
    const char* want;
  };
  const Case cases[] = {
      {"no taps", {}, 256, 32, p, "qx11-feature: no taps"},
      {"block not a multiple of 32", {1}, 256, 100, p, "qx11-feature: block rows must be a multiple of 32 within ctx"},
      {"block above ctx", {1}, 64, 96, p, "qx11-feature: block rows must be a multiple of 32 within ctx"},
      {"tap 0", {0}, 256, 32, p, "qx11-feature: tap count outside 1..6"},
      {"tap beyond layers", {7}, 256, 32, p, "qx11-feature: tap count outside 1..6"},
      {"production geometry refuses the tiny pack", {1}, 256, 32, GeometryProfile::production(),
       "qx11-forward: pack topology does not match Corvantis 1.1 geometry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CpuDevice device(1);
    Qx11FeatureEngine fe;
    try {
      qx11FeatureEngineInit(fe, &device, tiny().pack(Lane::bf16), c.taps, c.ctx, c.block, c.lane);
      ADD_FAILURE() << "accepted";
    } catch (const Qx11Error& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
}

TEST(Qx11FeatureEngine, TiedPackIsRefusedByThePrefill) {
  testing_support::TempDir dir;
  testgen::PackOptions opt;
  opt.tiedEmbeddings = true;
  testgen::writeFile(dir / "tied.bin", testgen::serializePack(testgen::packSpec(tiny().master, Lane::bf16, opt)));
  CpuDevice device(1);
  Qx11FeatureEngine fe;
  try {
    qx11FeatureEngineInit(fe, &device, (dir / "tied.bin").string(), {1}, 256, 32, tiny().profile);
    FAIL();
  } catch (const Qx11Error& e) {
    EXPECT_STREQ(e.what(), "qx11-step: projection shape");
  }
}

}  // namespace
}  // namespace qx11
