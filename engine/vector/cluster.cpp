#include "engine/vector/cluster.hpp"

#include "engine/vector/primitives.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brisel::vector {

uint64_t SplitMix64::next() {
  s_ += 0x9E3779B97F4A7C15ull;
  uint64_t z = s_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double SplitMix64::uniform() {
  double u = (static_cast<double>(next() >> 11) + 0.5) * std::ldexp(1.0, -53);
  return std::clamp(u, std::ldexp(1.0, -1022), 0.9999999999999998);
}

std::vector<float> kmeans_pp_seed(std::span<const float> vectors, size_t points, size_t dim, size_t k,
                                  SplitMix64& rng) {
  std::vector<float> centroids(k * dim);
  auto take = [&](size_t f, size_t point) {
    std::copy_n(vectors.begin() + static_cast<std::ptrdiff_t>(point * dim), dim, centroids.begin() + static_cast<std::ptrdiff_t>(f * dim));
    normalize_prescaled(std::span<float>(centroids.data() + f * dim, dim));
  };
  take(0, rng.next() % points);
  std::vector<double> d(points, std::numeric_limits<double>::infinity());
  for (size_t f = 1; f < k; ++f) {
    double sum = 0;
    std::span<const float> prev(centroids.data() + (f - 1) * dim, dim);
    for (size_t i = 0; i < points; ++i) {
      float c = std::clamp(dot_product_f32(vectors.subspan(i * dim, dim), prev), -1.0f, 1.0f);
      double dist = std::max(2.0 - 2.0 * c, 0.0);
      d[i] = std::min(d[i], dist);
      sum += d[i];
    }
    const uint64_t z = rng.next();
    size_t chosen = points - 1;
    if (sum <= 1e-12) {
      chosen = z % points;
    } else {
      double u = (static_cast<double>(z >> 11) + 0.5) * std::ldexp(1.0, -53);
      u = std::clamp(u, std::ldexp(1.0, -1022), 0.9999999999999998);
      const double target = u * sum;
      double running = 0;
      for (size_t i = 0; i < points; ++i) {
        running += d[i];
        if (running >= target) {
          chosen = i;
          break;
        }
      }
    }
    take(f, chosen);
  }
  return centroids;
}

std::vector<std::optional<size_t>> cluster_medoids(size_t k, std::span<const size_t> assignments,
                                                   std::span<const float> similarities) {
  std::vector<std::optional<size_t>> medoids(k);
  std::vector<float> best(k, -std::numeric_limits<float>::infinity());
  const size_t n = std::min(assignments.size(), similarities.size());
  for (size_t i = 0; i < n; ++i) {
    size_t a = assignments[i];
    if (a < k && similarities[i] > best[a]) {
      best[a] = similarities[i];
      medoids[a] = i;
    }
  }
  return medoids;
}

ClusterResult spherical_kmeans_lloyd(std::span<const float> vectors, size_t points, size_t dim, size_t k,
                                     size_t max_iterations, uint64_t seed) {
  ClusterResult r;
  r.k = std::max<size_t>(1, std::min(k, points));
  r.dim = dim;
  SplitMix64 rng(seed);
  r.centroids = kmeans_pp_seed(vectors, points, dim, r.k, rng);
  const size_t none = std::numeric_limits<size_t>::max();
  r.assignments.assign(points, none);
  r.similarities.assign(points, -1.0f);
  std::vector<float> sims(points * r.k);
  for (size_t iter = 0; iter < std::max<size_t>(1, max_iterations); ++iter) {
    matmul_at_b(vectors, points, dim, r.centroids, r.k, sims);
    std::vector<double> sums(r.k * dim, 0.0);
    r.counts.assign(r.k, 0);
    bool changed = false;
    for (size_t i = 0; i < points; ++i) {
      size_t best = 0;
      float best_sim = sims[i * r.k];
      for (size_t c = 1; c < r.k; ++c) {
        float s = sims[i * r.k + c];
        if (s > best_sim || (std::isnan(best_sim) && !std::isnan(s))) {
          best = c;
          best_sim = s;
        }
      }
      if (r.assignments[i] != best) {
        r.assignments[i] = best;
        changed = true;
      }
      r.similarities[i] = best_sim;
      ++r.counts[best];
      for (size_t t = 0; t < dim; ++t) sums[best * dim + t] += vectors[i * dim + t];
    }
    for (size_t c = 0; c < r.k; ++c) {
      if (r.counts[c] == 0) continue;
      std::span<float> row(r.centroids.data() + c * dim, dim);
      for (size_t t = 0; t < dim; ++t) row[t] = static_cast<float>(sums[c * dim + t]);
      normalize_prescaled(row);
    }
    if (!changed) break;
  }
  r.medoids = cluster_medoids(r.k, r.assignments, r.similarities);
  r.algorithm = "spherical_kmeans_pp";
  return r;
}

ClusterResult cluster_spherical(std::span<const float> vectors, size_t points, size_t dim, size_t k, uint64_t seed) {
  ClusterResult r;
  r.dim = dim;
  if (points == 0 || dim == 0 || k == 0) {
    r.algorithm = "empty";
    return r;
  }
  if (points <= k) {
    r.algorithm = "singleton";
    r.k = points;
    r.centroids.assign(vectors.begin(), vectors.begin() + static_cast<std::ptrdiff_t>(points * dim));
    for (size_t i = 0; i < points; ++i) {
      normalize_prescaled(std::span<float>(r.centroids.data() + i * dim, dim));
      r.assignments.push_back(i);
      r.similarities.push_back(1.0f);
      r.counts.push_back(1);
      r.medoids.emplace_back(i);
    }
    return r;
  }
  // TODO: 4096 points or more should use the mini-batch variant ("spherical_emeans");
  // until it exists they run full Lloyd passes, slower on very large buckets.
  return spherical_kmeans_lloyd(vectors, points, dim, std::min(points, k), 12, seed);
}

}  // namespace brisel::vector
