#include "model-server/mv/mv_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "model-server/mv/mv_search.hpp"

namespace qx11_mv {
namespace {

constexpr uint32_t kFeatures = 80;

void pair(float* out, float omega, float p, float weight) {
  out[0] = std::cos(omega * p) * weight;
  out[1] = std::sin(omega * p) * weight;
}

void positionFeatures(Qx11MvModality m, float x, float y, float z, float* f) {
  switch (m) {
    case Qx11MvModality::text: {
      const float omegas[8] = {0.7853982f, 1.1219975f, 1.4585967f, 1.7951957f,
                               2.1317952f, 2.4683943f, 2.8049934f, 3.1415927f};
      for (int j = 0; j < 8; ++j) {
        pair(f + 2 * j, omegas[j], z, 0.35355339f);
        f[2 * j] *= 0.1f, f[2 * j + 1] *= 0.1f;
      }
      break;
    }
    case Qx11MvModality::image: {
      const float omegas[4] = {0.7853982f, 1.5707964f, 2.3561945f, 3.1415927f};
      for (int j = 0; j < 4; ++j) pair(f + 2 * j, omegas[j], x, 0.5f), pair(f + 8 + 2 * j, omegas[j], y, 0.5f);
      for (int i = 0; i < 16; ++i) f[i] *= 0.1f;
      break;
    }
    case Qx11MvModality::video: {
      const float omegas[3] = {0.7853982f, 1.9634955f, 3.1415927f};
      for (int j = 0; j < 3; ++j) pair(f + 2 * j, omegas[j], x, 0.57735026f), pair(f + 6 + 2 * j, omegas[j], y, 0.57735026f);
      for (int i = 0; i < 12; ++i) f[i] *= 0.07f;
      pair(f + 12, 0.7853982f, z, 0.70710677f);
      pair(f + 14, 3.1415927f, z, 0.70710677f);
      for (int i = 12; i < 16; ++i) f[i] *= 0.03f;
      break;
    }
  }
}

}  // namespace

uint16_t buildMvRecord(const float* u, uint32_t n, uint32_t k, Qx11MvModality modality, const float* coords,
                       Qx11MvRecord& record) {
  std::memset(&record, 0, sizeof record);
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t d = 0; d < kMvDim; ++d) record.pooled[d] += u[size_t{i} * kMvDim + d];
  }
  unitNormalise(record.pooled, kMvDim);

  std::vector<float> kept;
  if (n <= k) {
    kept.assign(u, u + size_t{n} * kMvDim);
  } else {
    std::vector<float> features(size_t{n} * kFeatures, 0.0f), sums(u, u + size_t{n} * kMvDim);
    std::vector<float> sizes(n, 1.0f);
    for (uint32_t i = 0; i < n; ++i) {
      float* f = features.data() + size_t{i} * kFeatures;
      for (uint32_t d = 0; d < kMvDim; ++d) f[d] = 0.9f * u[size_t{i} * kMvDim + d];
      float x, y, z;
      if (coords != nullptr) {
        x = coords[3 * i], y = coords[3 * i + 1], z = coords[3 * i + 2];
      } else {
        const float t = n > 1 ? static_cast<float>(i) / static_cast<float>(n - 1) : 0.0f;
        x = t, y = 0, z = t;
      }
      positionFeatures(modality, x, y, z, f + kMvDim);
    }
    std::vector<uint32_t> active(n);
    for (uint32_t i = 0; i < n; ++i) active[i] = i;
    std::vector<uint32_t> chain;
    auto cost = [&](uint32_t a, uint32_t b) {
      float s = 0;
      const float* fa = features.data() + size_t{a} * kFeatures;
      const float* fb = features.data() + size_t{b} * kFeatures;
      for (uint32_t i = 0; i < kFeatures; ++i) s += (fa[i] - fb[i]) * (fa[i] - fb[i]);
      return s * (sizes[a] * sizes[b] / (sizes[a] + sizes[b]));
    };
    while (active.size() > k) {
      if (chain.empty()) chain.push_back(active.front());
      const uint32_t c = chain.back();
      uint32_t best = UINT32_MAX;
      float bestCost = INFINITY;
      for (uint32_t m : active) {
        if (m == c) continue;
        const float cm = cost(c, m);
        if (best == UINT32_MAX || cm < bestCost || (cm == bestCost && m < best)) best = m, bestCost = cm;
      }
      if (chain.size() >= 2 && chain[chain.size() - 2] == best) {
        const uint32_t lo = std::min(c, best), hi = std::max(c, best);
        float* fl = features.data() + size_t{lo} * kFeatures;
        const float* fh = features.data() + size_t{hi} * kFeatures;
        const float total = sizes[lo] + sizes[hi];
        for (uint32_t i = 0; i < kFeatures; ++i) fl[i] = (fl[i] * sizes[lo] + fh[i] * sizes[hi]) / total;
        for (uint32_t d = 0; d < kMvDim; ++d) sums[size_t{lo} * kMvDim + d] += sums[size_t{hi} * kMvDim + d];
        sizes[lo] = total;
        active.erase(std::find(active.begin(), active.end(), hi));
        chain.pop_back();
        chain.pop_back();
      } else {
        chain.push_back(best);
      }
    }
    for (uint32_t a : active) kept.insert(kept.end(), sums.begin() + size_t{a} * kMvDim, sums.begin() + size_t{a + 1} * kMvDim);
  }
  const uint32_t count = static_cast<uint32_t>(kept.size() / kMvDim);
  for (uint32_t j = 0; j < count && j < kMvSlots; ++j) {
    float* v = kept.data() + size_t{j} * kMvDim;
    unitNormalise(v, kMvDim);
    record.signs[j] = signWord(v);
    codeRow(v, record.codes + size_t{j} * kMvDim);
  }
  return static_cast<uint16_t>(std::min(count, kMvSlots));
}

}  // namespace qx11_mv
