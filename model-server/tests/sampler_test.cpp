#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "model-server/engine/bf16.hpp"
#include "model-server/engine/qx11_error.hpp"
#include "model-server/engine/sampler.hpp"

namespace qx11 {
namespace {

std::string initError(float t, float p, uint32_t vocab, uint32_t rows) {
  Qx21Sampler s;
  try {
    qx21SamplerInit(s, nullptr, vocab, rows, {t, p, 1});
  } catch (const Qx11Error& e) {
    return e.what();
  }
  return "ok";
}

TEST(Qx11Sampler, InitChecks) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    float t, p;
    uint32_t rows;
    const char* want;
  } kCases[] = {
      {"temperature 0", 0, 1, 1, "qx21-sample: temperature must be finite and > 0"},
      {"negative", -1, 1, 1, "qx21-sample: temperature must be finite and > 0"},
      {"infinite", INFINITY, 1, 1, "qx21-sample: temperature must be finite and > 0"},
      {"NaN", nan, 1, 1, "qx21-sample: temperature must be finite and > 0"},
      {"smallest subnormal", bitsF32(1), 1, 1, "ok"},
      {"top_p 1", 1, 1, 16, "ok"},
      {"top_p 0", 1, 0, 1, "qx21-sample: top_p must be in (0, 1]"},
      {"top_p 1.5", 1, 1.5f, 1, "qx21-sample: top_p must be in (0, 1]"},
      {"17 rows", 1, 1, 17, "qx21-sample: vocab and 1..16 rows required"},
      {"0 rows", 1, 1, 0, "qx21-sample: vocab and 1..16 rows required"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(initError(c.t, c.p, 100, c.rows), c.want);
  }
  EXPECT_EQ(qx21Describe({0, 1, 0}).size(), 1u);
  EXPECT_EQ(qx21Describe({0.7f, 0.9f, 3}).back().second,
            "SPEC-21: mlx_lm top-p on untempered probabilities, keyed Gumbel-max (seed, position, token)");
}

TEST(Qx11Sampler, EncodeChecks) {
  Qx21Sampler s;
  qx21SamplerInit(s, nullptr, 8, 2, {1, 1, 0});
  std::vector<float> logits(16, 0.0f);
  uint32_t out[2], brake[2], extra[2];
  const Qx21Region L{logits.data(), logits.size() * 4, 0}, O{out, 8, 0};
  auto err = [&](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Qx11Error& e) {
      return std::string(e.what());
    }
    return std::string("ok");
  };
  EXPECT_EQ(err([&] { qx21EncSample(s, L, 1, 2, 0, O, {brake, 8, 0}); }),
            "qx21-sample: sampler uninitialized or bad row geometry");
  EXPECT_EQ(err([&] { qx21EncSample(s, L, 2, 1, 0, O, {brake, 8, 2}); }), "qx21-sample: brake buffer outside its range");
  EXPECT_EQ(err([&] { qx21EncSample(s, L, 2, 2, 0, O, {brake, 8, 0}); }), "ok");
  EXPECT_EQ(err([&] { qx21EncSampleTree(s, L, 2, 2, 0, {extra, 8, 0}, O, {extra, 8, 0}, {}); }),
            "qx21-sample: SPEC-23 C: node positions and rank-1 output are separate specializations");
  EXPECT_EQ(err([&] { qx21EncSampleTree(s, L, 2, 2, 0, {extra, 4, 0}, O, {}, {}); }),
            "qx21-sample: SPEC-23 C depth or rank-1 buffer outside its range");
  uint32_t args[6] = {};
  EXPECT_EQ(err([&] { qx21EncSampleIndirect(s, L, 1, 1, 0, O, {args, 24, 0}, 0, 12, {}, {}); }), "ok");
  EXPECT_EQ(err([&] { qx21EncSampleIndirect(s, L, 1, 1, 0, O, {args, 24, 0}, 0, 16, {}, {}); }),
            "qx21-sample: indirect argument offsets outside the argument buffer");
  EXPECT_EQ(err([&] { qx21EncSampleIndirect(s, L, 1, 1, 0, O, {}, 0, 12, {}, {}); }),
            "qx21-sample: indirect sampling needs an argument buffer");
}

TEST(Qx11Sampler, KeyedDrawsFollowTheRule) {
  const uint32_t V = 50;
  std::vector<float> logits(V);
  for (uint32_t i = 0; i < V; ++i) logits[i] = 0.1f * static_cast<float>(i % 7);
  logits[3] = 4.0f;  // a dominant token
  Qx21Sampler s;
  qx21SamplerInit(s, nullptr, V, 1, {1.0f, 1.0f, 7});
  auto draw = [&](const Qx21Sampler& sm, uint32_t pos) {
    uint32_t out = 0, brake = 9;
    qx21EncSample(sm, {logits.data(), V * 4, 0}, 1, 1, pos, {&out, 4, 0}, {&brake, 4, 0});
    EXPECT_EQ(brake, 0u);
    return out;
  };
  // Same seed and position: the same token, every time.
  for (uint32_t pos = 0; pos < 20; ++pos) EXPECT_EQ(draw(s, pos), draw(s, pos));
  // A small top_p keeps only the dominant token.
  Qx21Sampler nucleus;
  qx21SamplerInit(nucleus, nullptr, V, 1, {1.0f, 0.3f, 7});
  for (uint32_t pos = 0; pos < 50; ++pos) EXPECT_EQ(draw(nucleus, pos), 3u);
  // Over many positions the dominant token wins about as often as its probability says.
  double z = 0;
  for (float l : logits) z += std::exp(l);
  const double p3 = std::exp(4.0) / z;
  int hits = 0;
  const int n = 4000;
  for (int pos = 0; pos < n; ++pos) hits += draw(s, static_cast<uint32_t>(pos)) == 3u;
  EXPECT_NEAR(hits / double(n), p3, 0.04);
  // A non-finite row sets the brake.
  logits[5] = INFINITY;
  uint32_t out = 0, brake = 0;
  qx21EncSample(s, {logits.data(), V * 4, 0}, 1, 1, 0, {&out, 4, 0}, {&brake, 4, 0});
  EXPECT_NE(brake, 0u);
}

}  // namespace
}  // namespace qx11
