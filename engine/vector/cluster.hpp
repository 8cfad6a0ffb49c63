// Deterministic spherical clustering of unit vectors into topics: the same vectors, k
// and seed always give the same centroids and assignments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brisel::vector {

struct ClusterResult {
  std::vector<float> centroids;  // k x dim, unit rows
  std::vector<size_t> assignments;
  std::vector<float> similarities;
  std::vector<size_t> counts;
  std::vector<std::optional<size_t>> medoids;
  std::string algorithm;  // "empty", "singleton", "spherical_kmeans_pp", "spherical_emeans"
  size_t k = 0;
  size_t dim = 0;
  size_t reseeds = 0;
};

class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : s_(seed) {}
  uint64_t next();
  double uniform();  // in [2^-1022, 0.9999999999999998]

 private:
  uint64_t s_;
};

// 4096 points or more go to the mini-batch variant.
constexpr size_t kMiniBatchThreshold = 4096;
ClusterResult cluster_spherical(std::span<const float> vectors, size_t points, size_t dim, size_t k, uint64_t seed);
std::vector<float> kmeans_pp_seed(std::span<const float> vectors, size_t points, size_t dim, size_t k,
                                  SplitMix64& rng);
ClusterResult spherical_kmeans_lloyd(std::span<const float> vectors, size_t points, size_t dim, size_t k,
                                     size_t max_iterations, uint64_t seed);
// Mini-batch spherical k-means for large inputs: shuffled batches, a cosine-decayed
// learning rate, and starved clusters split off well-fed ones every fifth step.
ClusterResult spherical_emeans(std::span<const float> vectors, size_t points, size_t dim, size_t k, uint64_t seed,
                               double epochs);

// The batch size, base learning rate and epoch lengths the mini-batch variant uses.
struct MiniBatchPlan {
  size_t batch = 0;
  float base_rate = 0;
  std::vector<size_t> epochs;  // samples per epoch; the last one is the final epoch
  size_t total_steps = 0;
};
MiniBatchPlan mini_batch_plan(size_t points, size_t dim, size_t k, double epochs);

std::vector<std::optional<size_t>> cluster_medoids(size_t k, std::span<const size_t> assignments,
                                                   std::span<const float> similarities);

}  // namespace brisel::vector
