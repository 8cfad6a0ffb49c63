// Embedding shortlist: ranks the rows of a bank of 256-float vectors by their dot product
// with a query and reports the best k with their cosine similarity. One pass over the
// bank (a dot product and a sum of squares per row) and a partial sort of the indices.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "capi/operations.hpp"

namespace kc {

namespace {

constexpr int kDim = 256;

// Eight independent lanes so the compiler can vectorise without reassociating; compiled
// for AVX2 as well and picked at run time on CPUs that have it.
__attribute__((target_clones("default", "avx2"))) void dot_and_norm(const float* row, const float* query,
                                                                       float& dot, float& sumsq) {
  float d[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < kDim; i += 8) {
    for (int l = 0; l < 8; ++l) {
      d[l] += row[i + l] * query[i + l];
      s[l] += row[i + l] * row[i + l];
    }
  }
  dot = ((d[0] + d[1]) + (d[2] + d[3])) + ((d[4] + d[5]) + (d[6] + d[7]));
  sumsq = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

}  // namespace

Json psi_shortlist(const float* query, const float* bank, int count, int top_k) {
  Json out = Json::object();
  out.put("ok", Json::boolean_value(true));
  out.put("dim", Json::number_value(kDim));
  out.put("count", Json::number_value(count < 0 ? 0 : count));
  if (!query || !bank || count <= 0) {
    out.put("topK", Json::number_value(0));
    out.put("items", Json::array());
    return out;
  }
  std::vector<float> dot(static_cast<std::size_t>(count)), norm(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    float d = 0, s = 0;
    dot_and_norm(bank + static_cast<std::size_t>(i) * kDim, query, d, s);
    // A NaN would break the ordering of the sort; it ranks last instead.
    dot[static_cast<std::size_t>(i)] = std::isnan(d) ? -INFINITY : d;
    norm[static_cast<std::size_t>(i)] = std::sqrt(s);
  }
  float qd = 0, qs = 0;
  dot_and_norm(query, query, qd, qs);
  const float query_norm = std::sqrt(qs);
  const int k = std::max(0, std::min(count, top_k));
  std::vector<int> order(static_cast<std::size_t>(count));
  std::iota(order.begin(), order.end(), 0);
  std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](int a, int b) {
    float da = dot[static_cast<std::size_t>(a)], db = dot[static_cast<std::size_t>(b)];
    return da != db ? da > db : a < b;
  });
  Json items = Json::array();
  for (int r = 0; r < k; ++r) {
    int i = order[static_cast<std::size_t>(r)];
    float denom = query_norm * norm[static_cast<std::size_t>(i)];
    float score = denom > 0 ? dot[static_cast<std::size_t>(i)] / denom : 0.0f;
    Json item = Json::object();
    item.put("index", Json::number_value(i));
    item.put("score", Json::number_value(static_cast<double>(score)));
    items.push(std::move(item));
  }
  out.put("topK", Json::number_value(k));
  out.put("items", std::move(items));
  return out;
}

}  // namespace kc
