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
  std::string algorithm;  // "empty", "singleton", "spherical_kmeans_pp"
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

ClusterResult cluster_spherical(std::span<const float> vectors, size_t points, size_t dim, size_t k, uint64_t seed);
std::vector<float> kmeans_pp_seed(std::span<const float> vectors, size_t points, size_t dim, size_t k,
                                  SplitMix64& rng);
ClusterResult spherical_kmeans_lloyd(std::span<const float> vectors, size_t points, size_t dim, size_t k,
                                     size_t max_iterations, uint64_t seed);
std::vector<std::optional<size_t>> cluster_medoids(size_t k, std::span<const size_t> assignments,
                                                   std::span<const float> similarities);

}  // namespace brisel::vector
