#include "model-server/mv/mv_search.hpp"

#include <cblas.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "model-server/heads/head_pack.hpp"
#include "model-server/heads/heads.hpp"

namespace qx11_mv {

namespace {

double nowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

float dot64(const float* a, const float* b) {
  float s = 0;
  for (uint32_t d = 0; d < kMvDim; ++d) s += a[d] * b[d];
  return s;
}

// The query's mean direction: the sum of its token vectors, unit-normalised.
void meanDirection(const float* vectors, uint32_t n, float* mean) {
  std::fill(mean, mean + kMvDim, 0.0f);
  for (uint32_t k = 0; k < n; ++k) {
    for (uint32_t d = 0; d < kMvDim; ++d) mean[d] += vectors[size_t{k} * kMvDim + d];
  }
  unitNormalise(mean, kMvDim);
}

}  // namespace

float unitNormalise(float* v, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  const float norm = static_cast<float>(std::sqrt(s));
  const float k = norm > 1e-12f ? 1.0f / norm : 0.0f;
  for (size_t i = 0; i < n; ++i) v[i] *= k;
  return norm;
}

uint64_t signWord(const float* v) {
  uint64_t w = 0;
  for (uint32_t d = 0; d < kMvDim; ++d) {
    if (v[d] >= 0.0f) w |= uint64_t{1} << d;  // -0.0 >= 0 holds; NaN does not
  }
  return w;
}

void codeRow(const float* v, int8_t* out) {
  for (uint32_t d = 0; d < kMvDim; ++d) {
    const float c = std::nearbyint(127.0f * v[d]);  // default rounding: ties to even
    out[d] = static_cast<int8_t>(std::clamp(std::isnan(c) ? 0.0f : c, -127.0f, 127.0f));
  }
}

void bauxProject(const Qx11BauxBridge& bridge, const float* input, float* output) {
  if (bridge.weights.empty() || bridge.inDim == 0) return;
  std::vector<float> z(bridge.outDim, 0.0f);
  cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(bridge.outDim), static_cast<int>(bridge.inDim), 1.0f,
              bridge.weights.data(), static_cast<int>(bridge.inDim), input, 1, 0.0f, z.data(), 1);
  unitNormalise(z.data(), z.size());
  std::copy(z.begin(), z.end(), output);
}

void computeGateWeights(const Qx11QueryGate& gate, const float* u, const float* norms, uint32_t n, float c0, float c1,
                        float c2, std::vector<float>& weights) {
  weights.assign(n, 1.0f);
  if (n == 0 || !gate.loaded) return;
  const float* p = gate.params;
  float mean[kMvDim];
  meanDirection(u, n, mean);
  std::vector<float> A(n), V(n), C(n, 0.0f), D(n, 0.0f);
  for (uint32_t k = 0; k < n; ++k) {
    const float* uk = u + size_t{k} * kMvDim;
    A[k] = norms[k];
    V[k] = 1.0f - dot64(mean, uk);
    if (k >= 1) C[k] = 1.0f - dot64(u + size_t{k - 1} * kMvDim, uk);
    float sum = 0;
    int count = 0;
    for (int off : {-8, -4, -2, 2, 4, 8}) {
      const int64_t j = int64_t{k} + off;
      if (j < 0 || j >= n) continue;
      sum += dot64(u + static_cast<size_t>(j) * kMvDim, uk);
      ++count;
    }
    if (count) D[k] = 1.0f - sum / static_cast<float>(count);
  }
  auto standardise = [n](const std::vector<float>& x) {
    std::vector<float> z(n, 0.0f);
    if (n < 2) return z;
    double s = 0;
    for (float v : x) s += v;
    const double mean = s / n;
    double var = 0;
    for (float v : x) var += (v - mean) * (v - mean);
    var /= n;
    const float scale = static_cast<float>(1.0 / std::sqrt(var + 1e-6));
    for (uint32_t k = 0; k < n; ++k) z[k] = static_cast<float>(x[k] - mean) * scale;
    return z;
  };
  const std::vector<float> zA = standardise(A), zV = standardise(V), zC = standardise(C);
  const float lengthFeature = static_cast<float>(std::log(static_cast<double>(n) + 1.0) / 4.8598123);
  double total = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const float f[10] = {zA[k], V[k], zV[k], zC[k], D[k], c0, c1, c2,
                         static_cast<float>(k) / static_cast<float>(n > 1 ? n - 1 : 1), lengthFeature};
    float logit = p[192];
    logit += dot64(p + 193, u + size_t{k} * kMvDim);
    for (int h = 0; h < 16; ++h) {
      float a = p[160 + h];
      for (int j = 0; j < 10; ++j) a += p[10 * h + j] * f[j];
      logit += p[176 + h] * (a / (1.0f + std::exp(-a)));
    }
    weights[k] = std::exp(0.6f * std::tanh(logit));
    total += weights[k];
  }
  if (total > 1e-12) {
    const float k = static_cast<float>(static_cast<double>(n) / total);
    for (float& w : weights) w *= k;
  }
}

void projectTokensTo64D(const qx11::orn::OrnPack& pack, const float* states, uint32_t n, bool useBridge,
                        std::vector<float>& vectors, std::vector<float>& norms) {
  vectors.assign(size_t{n} * kMvDim, 0.0f);
  norms.assign(n, 0.0f);
  std::vector<float> y(kMvDim), embedding;
  for (uint32_t i = 0; i < n; ++i) {
    const float* row = states + size_t{i} * pack.width;
    std::fill(y.begin(), y.end(), 0.0f);
    if (pack.mvEnabled) {
      cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(kMvDim), static_cast<int>(pack.mvInDim), 1.0f,
                  pack.mvProjW, static_cast<int>(pack.mvInDim), row, 1, 0.0f, y.data(), 1);
      if (pack.mvProjB != nullptr) {
        for (uint32_t d = 0; d < kMvDim; ++d) y[d] += pack.mvProjB[d];
      }
    } else {
      qx11::orn::towerEmbed(pack.phi, row, embedding);
      std::copy_n(embedding.begin(), std::min<size_t>(kMvDim, embedding.size()), y.begin());
    }
    float* out = vectors.data() + size_t{i} * kMvDim;
    std::copy(y.begin(), y.end(), out);
    norms[i] = unitNormalise(out, kMvDim);
    if (useBridge && !pack.baux.weights.empty()) {
      if (pack.baux.inDim == kMvDim) {
        std::vector<float> unit(out, out + kMvDim);
        bauxProject(pack.baux, unit.data(), out);
      } else if (!pack.mvEnabled && pack.baux.inDim == embedding.size()) {
        bauxProject(pack.baux, embedding.data(), out);
      }
    }
  }
}

void searchBank(const Qx11MvBank& bank, const float* vectors, const float* weights, uint32_t q, uint32_t topK,
                uint32_t n1, uint32_t n2, float theta, float beta, std::vector<Qx11MvSearchHit>& hits,
                Qx11MvSearchStats* stats) {
  hits.clear();
  const uint32_t R = bank.count;
  if (topK == 0 || q == 0 || R == 0) return;
  const uint32_t K = std::min(R, topK);
  const double t0 = nowMs();
  std::vector<uint64_t> signs(q);
  std::vector<int8_t> codes(size_t{q} * kMvDim);
  for (uint32_t k = 0; k < q; ++k) {
    signs[k] = signWord(vectors + size_t{k} * kMvDim);
    codeRow(vectors + size_t{k} * kMvDim, codes.data() + size_t{k} * kMvDim);
  }
  float mean[kMvDim];
  meanDirection(vectors, q, mean);

  std::vector<Qx11MvSearchHit> candidates;
  if (R > n1) {
    std::vector<float> s1(R);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(R), static_cast<int>(kMvDim), 1.0f, bank.pooled,
                static_cast<int>(kMvDim), mean, 1, 0.0f, s1.data(), 1);
    candidates.resize(R);
    for (uint32_t r = 0; r < R; ++r) candidates[r] = {r, s1[r]};
    std::nth_element(candidates.begin(), candidates.begin() + n1, candidates.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    candidates.resize(n1);
  } else {
    candidates.resize(R);
    for (uint32_t r = 0; r < R; ++r) candidates[r] = {r, 0.0f};
  }
  const double t1 = nowMs();

  auto tokensOf = [&](uint32_t r) { return std::min<uint32_t>(bank.tokenCounts[r], kMvSlots); };
  if (candidates.size() > n2) {
    for (auto& c : candidates) {
      const uint32_t d = tokensOf(c.index);
      const uint64_t* words = bank.signs + size_t{c.index} * kMvSlots;
      float s2 = 0;
      for (uint32_t k = 0; k < q; ++k) {
        float h = 1.0f;
        if (d > 0) {
          int best = 64;
          for (uint32_t j = 0; j < d; ++j) best = std::min(best, std::popcount(signs[k] ^ words[j]));
          h = static_cast<float>(best) / 64.0f;
        }
        s2 += weights[k] * (1.0f - h);
      }
      c.score = s2;
    }
    std::nth_element(candidates.begin(), candidates.begin() + n2, candidates.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    candidates.resize(n2);
  }
  const double t2 = nowMs();

  for (auto& c : candidates) {
    const uint32_t d = tokensOf(c.index);
    const int8_t* rows = bank.codes + size_t{c.index} * kMvSlots * kMvDim;
    float sum = 0;
    for (uint32_t k = 0; k < q; ++k) {
      float g = 0;
      if (d > 0) {
        const int8_t* ck = codes.data() + size_t{k} * kMvDim;
        int32_t best = INT32_MIN;
        for (uint32_t j = 0; j < d; ++j) {
          const int8_t* row = rows + size_t{j} * kMvDim;
          int32_t dot = 0;
          for (uint32_t x = 0; x < kMvDim; ++x) dot += int32_t{ck[x]} * int32_t{row[x]};
          best = std::max(best, dot);
        }
        g = static_cast<float>(best) / 16129.0f;
      }
      float term = g;
      if (g > theta) term += beta * (g - theta);
      sum += weights[k] * term;
    }
    c.score = sum / static_cast<float>(q);
  }
  const size_t keep = std::min<size_t>(K, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(keep), candidates.end(),
                    [](const auto& a, const auto& b) { return a.score > b.score; });
  candidates.resize(keep);
  hits = std::move(candidates);
  const double t3 = nowMs();
  if (stats != nullptr) {
    stats->stage1Ms = t1 - t0;
    stats->stage2Ms = t2 - t1;
    stats->stage3Ms = t3 - t2;
    stats->totalMs = t3 - t0;
    stats->stage1Kept = std::min(R, n1);
    stats->stage2Kept = static_cast<uint32_t>(std::min<size_t>(std::min(R, n1), n2));
  }
}

}  // namespace qx11_mv
