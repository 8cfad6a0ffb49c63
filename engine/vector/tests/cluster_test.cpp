#include "engine/vector/cluster.hpp"
#include "engine/vector/primitives.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

namespace brisel::vector {
namespace {

// `points` unit vectors in `groups` tight groups, group g around axis g; point i belongs
// to group i % groups. Without spread every point of a group is the same vector.
std::vector<float> grouped(size_t points, size_t dim, size_t groups, uint32_t seed, float spread = 0.02f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, spread);
  std::vector<float> out;
  for (size_t i = 0; i < points; ++i) {
    std::vector<float> p(dim);
    for (auto& x : p) x = noise(rng);
    p[i % groups] += 1.0f;
    normalize_prescaled(p);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(VectorMiniBatch, SizeChoosesTheVariant) {
  const size_t dim = 8;
  const auto data = grouped(4096, dim, 4, 1);
  const struct {
    size_t points;
    const char* algorithm;
  } cases[] = {{4095, "spherical_kmeans_pp"}, {4096, "spherical_emeans"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.points);
    auto r = cluster_spherical(std::span<const float>(data.data(), c.points * dim), c.points, dim, 4, 0);
    EXPECT_EQ(r.algorithm, c.algorithm);
    EXPECT_EQ(r.k, 4u);
    ASSERT_EQ(r.assignments.size(), c.points);
    // Four well separated groups come out as four clusters, whichever variant ran.
    std::set<size_t> seen;
    for (size_t g = 0; g < 4; ++g) {
      for (size_t i = g; i < c.points; i += 4) ASSERT_EQ(r.assignments[i], r.assignments[g]) << "point " << i;
      seen.insert(r.assignments[g]);
    }
    EXPECT_EQ(seen.size(), 4u);
    size_t total = 0;
    for (size_t n : r.counts) total += n;
    EXPECT_EQ(total, c.points);
    for (size_t t = 0; t < r.k; ++t) {
      ASSERT_TRUE(r.medoids[t]);
      EXPECT_EQ(r.assignments[*r.medoids[t]], t);
      EXPECT_NEAR(dot_product_f32(std::span<const float>(r.centroids.data() + t * dim, dim),
                                  std::span<const float>(r.centroids.data() + t * dim, dim)),
                  1.0f, 1e-5f);
    }
  }
}

TEST(VectorMiniBatch, RerunsGiveIdenticalBits) {
  const size_t dim = 32, points = 5000;
  std::mt19937 rng(9);
  std::normal_distribution<float> n01;
  std::vector<float> data(points * dim);
  for (auto& x : data) x = n01(rng);
  for (size_t i = 0; i < points; ++i) normalize_prescaled(std::span<float>(data.data() + i * dim, dim));
  auto a = cluster_spherical(data, points, dim, 50, 0);
  auto b = cluster_spherical(data, points, dim, 50, 0);
  EXPECT_EQ(a.algorithm, "spherical_emeans");
  EXPECT_TRUE(same_bits(a.centroids, b.centroids));
  EXPECT_TRUE(same_bits(a.similarities, b.similarities));
  EXPECT_EQ(a.assignments, b.assignments);
  EXPECT_EQ(a.counts, b.counts);
  EXPECT_EQ(a.medoids, b.medoids);
  EXPECT_EQ(a.reseeds, b.reseeds);
  // Another seed is another run.
  auto c = cluster_spherical(data, points, dim, 50, 1);
  EXPECT_FALSE(same_bits(a.centroids, c.centroids));
}

TEST(VectorMiniBatch, StarvedClustersAreSplitOnlyFromThreeDimensions) {
  // Two groups of identical points and eight clusters: six seeds repeat a point already
  // taken, never win a point (the lower index wins ties), starve and are split off.
  const size_t points = 4096;
  auto wide = spherical_emeans(grouped(points, 8, 2, 3, 0.0f), points, 8, 8, 0, 4.0);
  EXPECT_GT(wide.reseeds, 0u);
  size_t total = 0;
  for (size_t n : wide.counts) total += n;
  EXPECT_EQ(total, points);
  auto flat = spherical_emeans(grouped(points, 2, 2, 3, 0.0f), points, 2, 8, 0, 4.0);
  EXPECT_EQ(flat.reseeds, 0u);
  EXPECT_EQ(flat.algorithm, "spherical_emeans");
}

TEST(VectorMiniBatch, PlanEpochsAndBatches) {
  const struct {
    double epochs;
    std::vector<size_t> want;
  } cases[] = {
      {4.0, {4096, 4096, 4096, 4096}},
      {2.5, {4096, 2048, 4096}},
      {0.5, {4096}},  // at least one epoch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.epochs);
    auto plan = mini_batch_plan(4096, 64, 46, c.epochs);
    EXPECT_EQ(plan.epochs, c.want);
    // 46 clusters keep batches at least 4 x 46 points, and at most half the input.
    EXPECT_GE(plan.batch, 184u);
    EXPECT_LE(plan.batch, 2048u);
    size_t steps = 0;
    for (size_t n : plan.epochs) steps += (n + plan.batch - 1) / plan.batch;
    EXPECT_EQ(plan.total_steps, steps);
    EXPECT_GT(plan.base_rate, 0.0f);
    EXPECT_LE(plan.base_rate, 1.0f);
  }
  // A small input takes half of it per batch.
  EXPECT_EQ(mini_batch_plan(100, 8, 40, 4.0).batch, 50u);
}

}  // namespace
}  // namespace brisel::vector
