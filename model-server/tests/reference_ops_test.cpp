#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "model-server/engine/bf16.hpp"
#include "model-server/engine/qx11_error.hpp"
#include "model-server/engine/reference_ops.hpp"

namespace qx11 {
namespace {

TEST(Qx11Bf16Rounding, CaseTable) {
  const struct {
    const char* name;
    uint32_t in;
    uint16_t want;
  } kCases[] = {
      {"one", 0x3F800000u, 0x3F80},
      {"1 + 2^-8 halfway rounds to even (down)", 0x3F808000u, 0x3F80},
      {"1 + 3*2^-8 halfway rounds to even (up)", 0x3F818000u, 0x3F82},
      {"just above halfway rounds up", 0x3F808001u, 0x3F81},
      {"positive subnormal flushes to +0", 0x00000001u, 0x0000},
      {"negative subnormal flushes to -0", 0x80400000u, 0x8000},
      {"NaN keeps sign and top bits, quiet bit set", 0xFF812345u, 0xFFC1},
      {"NaN with only low mantissa bits stays a quiet NaN", 0x7F800001u, 0x7FC0},
      {"negative NaN with only low bits stays a NaN", 0xFF800100u, 0xFFC0},
      {"largest finite rounds to infinity", 0x7F7FFFFFu, 0x7F80},
      {"+infinity", 0x7F800000u, 0x7F80},
      {"-infinity", 0xFF800000u, 0xFF80},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f32ToBf16(bitsF32(c.in)), c.want);
  }
}

TEST(Qx11Fp16, RoundTripsEveryHalf) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float f = f16ToF32(static_cast<uint16_t>(h));
    if (std::isnan(f)) continue;
    ASSERT_EQ(f32ToF16(f), h) << h;
  }
}

std::vector<uint16_t> bf(std::initializer_list<float> v) {
  std::vector<uint16_t> out;
  for (float f : v) out.push_back(f32ToBf16(f));
  return out;
}

TEST(Qx11RmsNorm, WidthLimitsAndLaneOrder) {
  std::vector<uint16_t> x(4097, f32ToBf16(1.0f)), w(4097, f32ToBf16(1.0f)), out(4097, 0xFFFF);
  qx11RmsNorm(x.data(), w.data(), 4096, kRmsEps, out.data());
  EXPECT_EQ(out[4095], f32ToBf16(1.0f));
  try {
    qx11RmsNorm(x.data(), w.data(), 4097, kRmsEps, out.data());
    FAIL();
  } catch (const Qx11Error& e) {
    EXPECT_STREQ(e.what(), "qx11-elementwise: RMSNorm width 4097 beyond one threadgroup");
  }
  std::vector<uint16_t> untouched(3, 0x1234);
  qx11RmsNorm(x.data(), w.data(), 0, kRmsEps, untouched.data());
  EXPECT_EQ(untouched[0], 0x1234);

  // Width 5: the mean divides by 5 and the result follows the scalar definition.
  const auto x5 = bf({1, 2, 3, 4, 5});
  const auto w5 = bf({1, 0.5f, 2, 1, -1});
  std::vector<uint16_t> o5(5);
  qx11RmsNorm(x5.data(), w5.data(), 5, kRmsEps, o5.data());
  const float total = (1 + 4 + 9 + 16) + 25;
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(total / 5.0f + kRmsEps)));
  for (int i = 0; i < 5; ++i) {
    const float s = roundBf16(scale * bf16ToF32(x5[i]));
    EXPECT_EQ(o5[i], f32ToBf16(s * bf16ToF32(w5[i]))) << i;
  }
}

TEST(Qx11Rope, TableAndPositionZero) {
  float t[4] = {-1, -1, -1, -1};
  qx11RopeTable(t, 2, kRopeBase);
  EXPECT_EQ(t[0], 1.0f);
  EXPECT_EQ(t[1], -1.0f);
  qx11RopeTable(t, 1, kRopeBase);
  qx11RopeTable(t, 0, kRopeBase);
  EXPECT_EQ(t[1], -1.0f);
  auto x = bf({0.5f, -1.25f, 3.0f, 7.5f, 1, 2, 3, 4});
  const auto before = x;
  qx11Rope(x.data(), 2, 4, 0, kRopeBase);
  EXPECT_EQ(x, before);
  // Half-split pairs (i, i + half): at position 1 with invFreq[0] = 1, (a, b) rotate by 1 rad.
  auto y = bf({1, 0, 0, 0});
  qx11Rope(y.data(), 1, 4, 1, kRopeBase);
  EXPECT_EQ(y[0], f32ToBf16(static_cast<float>(std::cos(1.0))));
  EXPECT_EQ(y[2], f32ToBf16(static_cast<float>(std::sin(1.0))));
}

TEST(Qx11SwiGlu, Cases) {
  const struct {
    const char* name;
    float gate, up;
    float want;
  } kCases[] = {
      {"gate 0 gives a signed zero", 0.0f, 3.0f, 0.0f},
      {"gate -100 overflows to sigma 0", -100.0f, 3.0f, -0.0f},
      {"gate 100 gives sigma 1", 100.0f, 3.0f, roundBf16(100.0f * 3.0f)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto g = bf({c.gate});
    const auto u = bf({c.up});
    uint16_t out = 0x1234;
    qx11SwiGlu(g.data(), u.data(), 1, &out);
    EXPECT_EQ(bf16ToF32(out), c.want);
    EXPECT_EQ(std::signbit(bf16ToF32(out)), std::signbit(c.want));
  }
}

TEST(Qx11Argmax, TiesAndNaN) {
  const float a[] = {1, 3, 3};
  EXPECT_EQ(qx11Argmax(a, 3), 1u);
  const float b[] = {std::numeric_limits<float>::quiet_NaN(), 5};
  EXPECT_EQ(qx11Argmax(b, 2), 0u);
  EXPECT_EQ(qx11Argmax(a, 0), 0u);
}

}  // namespace
}  // namespace qx11
