#include "engine/vector/cluster.hpp"
#include "engine/vector/primitives.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace brisel::vector {
namespace {

TEST(VectorHalf, RoundingAndSpecials) {
  const struct {
    const char* name;
    float in;
    uint16_t want;
  } cases[] = {
      {"one", 1.0f, 0x3C00},         {"max", 65504.0f, 0x7BFF},        {"65519 rounds down", 65519.0f, 0x7BFF},
      {"65520 overflows", 65520.0f, 0x7C00}, {"negative zero", -0.0f, 0x8000}, {"smallest subnormal", std::ldexp(1.0f, -24), 0x0001},
      {"half of smallest subnormal ties to zero", std::ldexp(1.0f, -25), 0x0000},
      {"just above half rounds up", std::ldexp(1.0f, -25) * 1.0001f, 0x0001},
      {"negative NaN", -std::numeric_limits<float>::quiet_NaN(), 0xFE00},
      {"infinity", std::numeric_limits<float>::infinity(), 0x7C00},
      {"tie to even", 1.0f + std::ldexp(1.0f, -11), 0x3C00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f32_to_f16(c.in), c.want);
  }
  EXPECT_EQ(f16_to_f32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_TRUE(std::isnan(f16_to_f32(0x7E01)));
  EXPECT_EQ(f16_to_f32(0xFC00), -std::numeric_limits<float>::infinity());
}

TEST(VectorHalf, BlobRoundTripAndLength) {
  std::vector<float> v = {0.5f, -0.25f, 0.125f};
  auto blob = encode_f16_le(v);
  ASSERT_EQ(blob.size(), 6u);
  EXPECT_EQ(static_cast<uint8_t>(blob[0]), 0x00);  // 0.5 = 0x3800, low byte first
  EXPECT_EQ(static_cast<uint8_t>(blob[1]), 0x38);
  std::vector<float> out(3);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(blob.data()), blob.size());
  ASSERT_TRUE(decode_f16_le(bytes, out));
  EXPECT_EQ(out, v);
  std::string longer = blob + "x";
  EXPECT_FALSE(decode_f16_le(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(longer.data()), 7), out));
}

TEST(VectorMath, DotOrderMatmulAndProjection) {
  // The fifth product is added after the four partial sums are combined.
  std::vector<float> a = {1e8f, 1.0f, -1e8f, 1.0f, 1.0f}, b = {1, 1, 1, 1, 1};
  EXPECT_EQ(dot_product_f32(a, b), ((1e8f + 1.0f) + (-1e8f + 1.0f)) + 1.0f);
  // OpenBLAS against the plain dot product on awkward sizes.
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  for (size_t m : {1u, 7u, 13u}) {
    for (size_t k : {1u, 13u, 4097u}) {
      const size_t n = 5;
      std::vector<float> x(m * k), y(n * k), c(m * n);
      for (auto& v : x) v = g(rng);
      for (auto& v : y) v = g(rng);
      matmul_at_b(x, m, k, y, n, c);
      for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j)
          EXPECT_NEAR(c[i * n + j], dot_product_f32(std::span(x).subspan(i * k, k), std::span(y).subspan(j * k, k)),
                      1e-3 * std::sqrt(static_cast<double>(k)));
    }
  }
  std::vector<float> c(4, 9.0f);
  matmul_at_b({}, 2, 0, {}, 2, c);
  EXPECT_EQ(c, std::vector<float>(4, 0.0f));
  EXPECT_EQ(mrl_project_unit(std::vector<float>{0, 0, 0}, 2), (std::vector<float>{0, 0}));
  EXPECT_EQ(mrl_project_unit(std::vector<float>{3}, 2), (std::vector<float>{1, 0}));
  auto cut = mrl_project_unit(std::vector<float>{3, 4, 100}, 2);
  EXPECT_NEAR(cut[0], 0.6f, 1e-6);
  EXPECT_NEAR(cut[1], 0.8f, 1e-6);
}

TEST(VectorMath, HalfDotProductMatchesDecodedBitForBit) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  for (size_t dim : {1u, 3u, 4u, 7u, 13u, 256u, 257u}) {
    SCOPED_TRACE(dim);
    std::vector<float> query(dim);
    for (auto& v : query) v = g(rng);
    // 7 rows: one group of four, then the rows left over; one row with large values.
    const size_t rows = 7;
    std::vector<std::vector<uint16_t>> halves(rows, std::vector<uint16_t>(dim));
    std::vector<const uint16_t*> pointers;
    for (size_t r = 0; r < rows; ++r) {
      for (auto& h : halves[r]) h = f32_to_f16(r == 5 ? g(rng) * 30000.0f : g(rng));
      pointers.push_back(halves[r].data());
    }
    std::vector<float> got(rows);
    dot_products_f16(query, pointers.data(), rows, got.data());
    for (size_t r = 0; r < rows; ++r) {
      std::vector<float> decoded(dim);
      for (size_t i = 0; i < dim; ++i) decoded[i] = f16_to_f32(halves[r][i]);
      const float want = dot_product_f32(query, decoded);
      EXPECT_EQ(std::bit_cast<uint32_t>(got[r]), std::bit_cast<uint32_t>(want)) << "row " << r;
      EXPECT_EQ(std::bit_cast<uint32_t>(dot_product_f16(query, halves[r].data())), std::bit_cast<uint32_t>(want));
    }
  }
}

// The coarse screen may let through rows below the floor, but never holds back one whose
// exact product reaches it: rows are built with similarities packed around the floor,
// in several dimensions (odd ones too) and with large and tiny values.
TEST(VectorMath, CoarseScreenNeverDropsARowAtTheFloor) {
  std::mt19937 rng(5);
  std::normal_distribution<float> gauss(0, 1);
  std::uniform_real_distribution<float> near(0.50f, 0.54f);
  const float floor = 0.52f;
  for (size_t dim : {size_t{7}, size_t{64}, size_t{256}, size_t{300}}) {
    SCOPED_TRACE(dim);
    auto unit = [&] {
      std::vector<float> v(dim);
      for (auto& x : v) x = gauss(rng);
      if (dim > 5) v[3] *= 40;  // one large value: a coarse scale for the rest
      normalize_prescaled(v);
      return v;
    };
    const auto q = unit();
    float l1 = 0;
    for (float x : q) l1 += std::abs(x);
    size_t at_floor = 0, screened_out = 0;
    for (int i = 0; i < 4000; ++i) {
      // c * q plus a unit noise orthogonal to q scaled to keep the row at unit length.
      auto noise = unit();
      const float along = dot_product_f32(q, noise);
      for (size_t k = 0; k < dim; ++k) noise[k] -= along * q[k];
      normalize_prescaled(noise);
      const float c = i % 4 == 0 ? gauss(rng) * 0.1f : near(rng);
      std::vector<float> row(dim);
      for (size_t k = 0; k < dim; ++k) row[k] = c * q[k] + std::sqrt(1 - c * c) * noise[k];
      std::vector<uint16_t> halves(dim);
      for (size_t k = 0; k < dim; ++k) halves[k] = f32_to_f16(row[k]);
      std::vector<int8_t> codes(dim);
      const float scale = quantize_i8(halves.data(), dim, codes.data());
      const int8_t* rows[] = {codes.data(), codes.data(), codes.data(), codes.data(), codes.data()};
      const float scales[] = {scale, scale, scale, scale, scale};
      float coarse[5];
      dot_products_i8(q, rows, scales, 5, coarse);  // the four-row path and the single one
      const float exact = dot_product_f16(q, halves.data());
      for (float x : coarse) {
        if (exact >= floor) {
          EXPECT_TRUE(may_reach(x, scale, l1, floor)) << "exact " << exact << " coarse " << x;
        }
      }
      at_floor += exact >= floor;
      screened_out += !may_reach(coarse[0], scale, l1, floor);
    }
    EXPECT_GT(at_floor, 100u);
    EXPECT_GT(screened_out, 500u);  // the screen does hold rows back
  }
  // A zero vector never reaches a positive floor; an infinite value is never screened out.
  std::vector<uint16_t> zero(8, 0), inf(8, 0);
  inf[2] = 0x7C00;
  std::vector<int8_t> codes(8);
  EXPECT_EQ(quantize_i8(zero.data(), 8, codes.data()), 0.0f);
  EXPECT_FALSE(may_reach(0.0f, 0.0f, 2.0f, floor));
  EXPECT_TRUE(may_reach(0.0f, quantize_i8(inf.data(), 8, codes.data()), 2.0f, floor));
}

TEST(VectorText, PlainLineAndHash) {
  EXPECT_EQ(plain_line("a\tb\u200Bc  ", 10), "a b c");
  EXPECT_EQ(plain_line("abc def", 4), "abc");
  EXPECT_EQ(plain_line("  \x01x\x7Fy ", 10), "x y");
  EXPECT_EQ(content_sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(VectorCluster, VariantsAndDeterminism) {
  std::vector<float> three = {1, 0, 0, 1, 0, 0};
  auto single = cluster_spherical(three, 3, 2, 5, 0);
  EXPECT_EQ(single.algorithm, "singleton");
  EXPECT_EQ(single.k, 3u);
  EXPECT_EQ(single.similarities, std::vector<float>(3, 1.0f));
  EXPECT_EQ(cluster_spherical({}, 0, 2, 3, 0).algorithm, "empty");
  // Two tight groups around the axes split cleanly, and a rerun gives the same result.
  std::vector<float> pts;
  for (int i = 0; i < 20; ++i) {
    float e = 0.01f * static_cast<float>(i % 5);
    std::vector<float> p = i < 10 ? std::vector<float>{1, e} : std::vector<float>{e, 1};
    normalize_prescaled(p);
    pts.insert(pts.end(), p.begin(), p.end());
  }
  auto a = cluster_spherical(pts, 20, 2, 2, 0);
  auto b = cluster_spherical(pts, 20, 2, 2, 0);
  EXPECT_EQ(a.algorithm, "spherical_kmeans_pp");
  EXPECT_EQ(a.assignments, b.assignments);
  EXPECT_EQ(a.centroids, b.centroids);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(a.assignments[i], a.assignments[0]);
  for (int i = 11; i < 20; ++i) EXPECT_EQ(a.assignments[i], a.assignments[10]);
  EXPECT_NE(a.assignments[0], a.assignments[10]);
  EXPECT_EQ(a.counts[0] + a.counts[1], 20u);
}

}  // namespace
}  // namespace brisel::vector
