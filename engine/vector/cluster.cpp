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

namespace {
// Index of the largest value; the lowest index wins ties and a NaN never wins.
size_t argmax_row(const float* row, size_t n, float& best_out) {
  size_t best = 0;
  float best_sim = row[0];
  for (size_t c = 1; c < n; ++c) {
    const float s = row[c];
    if (s > best_sim || (std::isnan(best_sim) && !std::isnan(s))) {
      best = c;
      best_sim = s;
    }
  }
  best_out = best_sim;
  return best;
}
}  // namespace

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
      const size_t best = argmax_row(sims.data() + i * r.k, r.k, r.similarities[i]);
      if (r.assignments[i] != best) {
        r.assignments[i] = best;
        changed = true;
      }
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

namespace {

constexpr float kFloatEpsilon = 0x1p-23f;

// Splits well-fed clusters to revive starved ones: a cluster whose weight is under a
// tenth of the mean takes a slightly nudged copy of a donor drawn by weight (Gumbel
// keys), and the two share the donor's weight. Returns the number of splits.
size_t split_starved(std::vector<float>& working, std::vector<float>& weights, size_t dim, SplitMix64& rng,
                     bool final_epoch, std::vector<double>& final_sums, std::vector<size_t>& final_counts) {
  const size_t K = weights.size();
  float total = -0.0f;
  for (float w : weights) total += w;
  const float threshold = total * 0.1f / static_cast<float>(K);
  std::vector<size_t> dead;
  std::vector<std::pair<double, size_t>> donors;
  for (size_t c = 0; c < K; ++c) {
    if (weights[c] < threshold) dead.push_back(c);
    else if (weights[c] > 0) donors.emplace_back(std::log(static_cast<double>(weights[c])) - std::log(-std::log(rng.uniform())), c);
  }
  std::stable_sort(donors.begin(), donors.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const size_t pairs = std::min(dead.size(), donors.size());
  std::vector<float> kept(dim), moved(dim);
  for (size_t i = 0; i < pairs; ++i) {
    const size_t donor = donors[i].second, starved = dead[i];
    const float* source = working.data() + donor * dim;
    for (size_t t = 0; t < dim; ++t) {
      const float eps = t % 2 == 0 ? 0.0001f : -0.0001f;
      kept[t] = source[t] * (1.0f - eps);
      moved[t] = source[t] * (1.0f + eps);
    }
    if (kept == moved) {
      float up = std::nextafter(moved[0], std::numeric_limits<float>::infinity());
      if (std::isinf(up)) up = std::nextafter(moved[0], -std::numeric_limits<float>::infinity());
      moved[0] = up;
    }
    std::copy(kept.begin(), kept.end(), working.begin() + static_cast<std::ptrdiff_t>(donor * dim));
    std::copy(moved.begin(), moved.end(), working.begin() + static_cast<std::ptrdiff_t>(starved * dim));
    const float share = weights[donor] / 2;
    weights[donor] = share;
    weights[starved] = share;
    if (final_epoch)
      for (size_t c : {donor, starved}) {
        std::fill_n(final_sums.begin() + static_cast<std::ptrdiff_t>(c * dim), dim, 0.0);
        final_counts[c] = 0;
      }
  }
  return pairs;
}

}  // namespace

MiniBatchPlan mini_batch_plan(size_t points, size_t dim, size_t k, double epochs) {
  const double P = static_cast<double>(points);
  const size_t kk = std::max<size_t>(1, std::min(points, k));
  const double K = static_cast<double>(kk);
  const double E = std::max(epochs, 1.0);
  const double a = (dim < 17 || points < 100000) ? 0.00439175 : 0.035134;
  const double g = a * std::pow(K, 0.134749) * std::pow(P, 0.876473) * std::pow(E, 0.813344);
  double p = 1;
  if (g > 1) {
    const double m = std::floor(std::log2(g));
    const double lo = std::exp2(m), hi = std::exp2(m + 1);
    p = g / lo < hi / g ? lo : hi;
  }
  const size_t half = std::max<size_t>(1, points / 2);
  const size_t floor_size = std::max<size_t>(4 * kk, 64);
  MiniBatchPlan plan;
  if (half < floor_size) {
    plan.batch = half;
  } else {
    const double wanted = std::max(p, static_cast<double>(floor_size));
    plan.batch = std::min(static_cast<size_t>(wanted), half);
  }
  const double B = static_cast<double>(plan.batch);
  const double r0 =
      0.8244 * std::pow(K, -0.4617) * std::pow(B, 0.9003) * std::pow(P, -0.4498) * std::pow(E, -0.1057);
  plan.base_rate = static_cast<float>(std::clamp(r0, 0.0001, 1.0));
  const double whole = std::floor(E);
  for (double e = 1; e < whole; ++e) plan.epochs.push_back(points);
  const size_t partial = static_cast<size_t>(std::llround((E - whole) * P));
  if (partial > 0) plan.epochs.push_back(std::min(points, partial));
  plan.epochs.push_back(points);
  for (size_t n : plan.epochs) plan.total_steps += (n + plan.batch - 1) / plan.batch;
  return plan;
}

ClusterResult spherical_emeans(std::span<const float> vectors, size_t points, size_t dim, size_t k, uint64_t seed,
                               double epochs) {
  ClusterResult r;
  r.dim = dim;
  r.k = std::max<size_t>(1, std::min(points, k));
  const size_t K = r.k;
  const MiniBatchPlan plan = mini_batch_plan(points, dim, k, epochs);

  std::vector<size_t> perm(points);
  for (size_t i = 0; i < points; ++i) perm[i] = i;
  SplitMix64 seeding(seed);
  std::vector<float> working = kmeans_pp_seed(vectors, points, dim, K, seeding);
  std::vector<float> unit = working;
  auto renormalise = [&] {
    unit = working;
    for (size_t c = 0; c < K; ++c) normalize_prescaled(std::span<float>(unit.data() + c * dim, dim));
  };
  renormalise();
  std::vector<float> weights(K, 0x1p-16f);
  size_t step = 0;
  SplitMix64 reseeding(seed ^ 0x517CC1B727220A95ull);
  std::vector<double> final_sums(K * dim, 0.0);
  std::vector<size_t> final_counts(K, 0);

  std::vector<float> batch_points(plan.batch * dim);
  std::vector<float> sims(plan.batch * K);
  std::vector<float> batch_sums(K * dim);
  std::vector<size_t> batch_counts(K);
  const double pi = std::acos(-1.0);
  for (size_t e = 0; e < plan.epochs.size(); ++e) {
    const bool final_epoch = e + 1 == plan.epochs.size();
    SplitMix64 shuffle(seed * 1000003ull + e);
    for (size_t t = points; t >= 2; --t) std::swap(perm[t - 1], perm[shuffle.next() % t]);
    const size_t samples = plan.epochs[e];
    for (size_t start = 0; start < samples; start += plan.batch) {
      const size_t n = std::min(plan.batch, samples - start);
      for (size_t i = 0; i < n; ++i)
        std::copy_n(vectors.begin() + static_cast<std::ptrdiff_t>(perm[start + i] * dim), dim,
                    batch_points.begin() + static_cast<std::ptrdiff_t>(i * dim));
      matmul_at_b(std::span<const float>(batch_points.data(), n * dim), n, dim, unit, K,
                  std::span<float>(sims.data(), n * K));
      std::fill(batch_sums.begin(), batch_sums.end(), 0.0f);
      std::fill(batch_counts.begin(), batch_counts.end(), 0);
      for (size_t i = 0; i < n; ++i) {
        float sim;
        const size_t c = argmax_row(sims.data() + i * K, K, sim);
        ++batch_counts[c];
        const float* p = batch_points.data() + i * dim;
        for (size_t t = 0; t < dim; ++t) batch_sums[c * dim + t] += p[t];
        if (final_epoch) {
          ++final_counts[c];
          for (size_t t = 0; t < dim; ++t) final_sums[c * dim + t] += static_cast<double>(p[t]);
        }
      }
      const double progress = static_cast<double>(std::min(plan.total_steps, step)) /
                              static_cast<double>(std::max<size_t>(plan.total_steps, 1));
      const float lr =
          static_cast<float>(((std::cos(pi * progress) + 1.0) * 0.5 * 0.9 + 0.1) * static_cast<double>(plan.base_rate));
      const bool full_step = std::fabs(lr - 1.0f) < kFloatEpsilon;
      if (!full_step)
        for (auto& w : weights) w *= (1.0f - lr);
      for (size_t c = 0; c < K; ++c) {
        if (batch_counts[c] == 0) continue;
        const float count = static_cast<float>(batch_counts[c]);
        const float w = full_step ? lr * count : lr * count + weights[c];
        const float eta = lr * count / w;
        const float inv = 1.0f / count;
        float* centroid = working.data() + c * dim;
        const float* sum = batch_sums.data() + c * dim;
        if (std::fabs(eta - 1.0f) < kFloatEpsilon) {
          for (size_t t = 0; t < dim; ++t) centroid[t] = inv * sum[t];
        } else {
          for (size_t t = 0; t < dim; ++t) centroid[t] += eta * (inv * sum[t] - centroid[t]);
        }
        weights[c] = w;
      }
      if (dim >= 3 && (step + 1) % 5 == 0) r.reseeds += split_starved(working, weights, dim, reseeding,
                                                                       final_epoch, final_sums, final_counts);
      renormalise();
      ++step;
    }
  }
  for (size_t c = 0; c < K; ++c) {
    if (final_counts[c] == 0) continue;
    std::span<float> row(unit.data() + c * dim, dim);
    const double R = static_cast<double>(final_counts[c]);
    for (size_t t = 0; t < dim; ++t) row[t] = static_cast<float>(final_sums[c * dim + t] / R);
    normalize_prescaled(row);
  }
  r.centroids = std::move(unit);
  r.assignments.assign(points, 0);
  r.similarities.assign(points, 0.0f);
  r.counts.assign(K, 0);
  constexpr size_t kChunk = 4096;
  std::vector<float> chunk_sims(std::min(points, kChunk) * K);
  for (size_t start = 0; start < points; start += kChunk) {
    const size_t n = std::min(kChunk, points - start);
    matmul_at_b(vectors.subspan(start * dim, n * dim), n, dim, r.centroids, K,
                std::span<float>(chunk_sims.data(), n * K));
    for (size_t i = 0; i < n; ++i) {
      const size_t c = argmax_row(chunk_sims.data() + i * K, K, r.similarities[start + i]);
      r.assignments[start + i] = c;
      ++r.counts[c];
    }
  }
  r.medoids = cluster_medoids(K, r.assignments, r.similarities);
  r.algorithm = "spherical_emeans";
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
  if (points >= kMiniBatchThreshold) return spherical_emeans(vectors, points, dim, std::min(points, k), seed, 4.0);
  return spherical_kmeans_lloyd(vectors, points, dim, std::min(points, k), 12, seed);
}

}  // namespace brisel::vector
