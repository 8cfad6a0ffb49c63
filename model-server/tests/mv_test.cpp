// Multi-vector records, the query gate and the three-stage search, against numpy's
// brute-force MaxSim on the same vectors.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "base/process.hpp"
#include "model-server/mv/mv_index.hpp"
#include "model-server/mv/mv_search.hpp"
#include "model-server/tests/test_support.hpp"

namespace qx11_mv {
namespace {

namespace json = boost::json;

std::vector<float> unitRows(std::mt19937_64& rng, size_t rows) {
  std::normal_distribution<float> normal;
  std::vector<float> v(rows * kMvDim);
  for (float& x : v) x = normal(rng);
  for (size_t r = 0; r < rows; ++r) unitNormalise(v.data() + r * kMvDim, kMvDim);
  return v;
}

const char* kMaxSim = R"PY(
import json, sys
import numpy as np
d = json.load(open(sys.argv[1]))
q = np.array(d["query"], dtype=np.float32).reshape(-1, 64)
w = np.array(d["weights"], dtype=np.float64)
qc = np.clip(np.round(q * np.float32(127)), -127, 127).astype(np.int64)
theta, beta = d["theta"], d["beta"]
scores = []
for item in d["items"]:
    t = np.array(item, dtype=np.float32).reshape(-1, 64)
    tc = np.clip(np.round(t * np.float32(127)), -127, 127).astype(np.int64)
    g = (qc @ tc.T).max(axis=1) / 16129.0
    term = g + beta * np.maximum(0, g - theta)
    scores.append(float((w * term).sum() / len(q)))
print(json.dumps(scores))
)PY";

TEST(OrnMvSearch, FinalScoresMatchNumpyMaxSim) {
  qx11::testing_support::TempDir dir;
  std::mt19937_64 rng(17);
  Qx11MvBank bank;
  json::array items;
  for (int i = 0; i < 40; ++i) {
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 20);
    std::vector<float> tokens = unitRows(rng, n);
    Qx11MvRecord record;
    ASSERT_EQ(buildMvRecord(tokens.data(), n, 128, Qx11MvModality::text, nullptr, record), n);
    bank.appendOwned("item-" + std::to_string(i), record, static_cast<uint16_t>(n));
    items.emplace_back(json::array(tokens.begin(), tokens.end()));
  }
  const uint32_t q = 6;
  std::vector<float> query = unitRows(rng, q);
  std::vector<float> weights{1.2f, 0.8f, 1.0f, 1.0f, 0.5f, 1.5f};
  std::vector<Qx11MvSearchHit> hits;
  Qx11MvSearchStats stats;
  searchBank(bank, query.data(), weights.data(), q, 100, 5000, 1000, 0.38f, 2.5f, hits, &stats);
  ASSERT_EQ(hits.size(), 40u);
  EXPECT_EQ(stats.stage1Kept, 40u);
  EXPECT_EQ(stats.stage2Kept, 40u);
  std::ofstream(dir / "in.json") << json::serialize(json::object{{"query", json::array(query.begin(), query.end())},
                                                                 {"weights", json::array(weights.begin(), weights.end())},
                                                                 {"theta", 0.38f},
                                                                 {"beta", 2.5},
                                                                 {"items", items}});
  std::ofstream(dir / "maxsim.py") << kMaxSim;
  auto r = base::process::run({.argv = {"/usr/bin/python3", (dir / "maxsim.py").string(), (dir / "in.json").string()}},
                              std::chrono::seconds(60));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status.code, 0) << r->err;
  const json::array expected = json::parse(r->out).as_array();
  for (size_t i = 0; i + 1 < hits.size(); ++i) EXPECT_GE(hits[i].score, hits[i + 1].score);
  for (const auto& h : hits) EXPECT_NEAR(h.score, expected[h.index].to_number<double>(), 2e-5) << h.index;
}

TEST(OrnMvSearch, ShortlistsAndEdgeCases) {
  std::mt19937_64 rng(5);
  Qx11MvBank bank;
  for (int i = 0; i < 100; ++i) {
    std::vector<float> t = unitRows(rng, 4);
    Qx11MvRecord record;
    buildMvRecord(t.data(), 4, 128, Qx11MvModality::text, nullptr, record);
    bank.appendOwned("k", record, i == 3 ? 0 : 4);  // record 3 holds no tokens
  }
  std::vector<float> query = unitRows(rng, 3), weights(3, 1.0f);
  std::vector<Qx11MvSearchHit> hits;
  Qx11MvSearchStats stats;
  searchBank(bank, query.data(), weights.data(), 3, 20, 5000, 5, 0.38f, 2.5f, hits, &stats);
  EXPECT_EQ(hits.size(), 5u);
  EXPECT_EQ(stats.stage2Kept, 5u);
  searchBank(bank, query.data(), weights.data(), 3, 200, 10, 1000, 0.38f, 2.5f, hits, &stats);
  EXPECT_EQ(hits.size(), 10u);
  EXPECT_EQ(stats.stage1Kept, 10u);
  searchBank(bank, query.data(), weights.data(), 3, 200, 5000, 1000, 0.38f, 2.5f, hits, &stats);
  ASSERT_EQ(hits.size(), 100u);
  for (const auto& h : hits) {
    if (h.index == 3) {
      EXPECT_EQ(h.score, 0.0f);
    }
  }
  Qx11MvBank empty;
  Qx11MvSearchStats untouched{1, 1, 1, 1, 1, 1};
  searchBank(empty, query.data(), weights.data(), 3, 10, 5000, 1000, 0.38f, 2.5f, hits, &untouched);
  EXPECT_TRUE(hits.empty());
  EXPECT_EQ(untouched.totalMs, 1);
}

TEST(OrnMvRecord, CodesSignsAndPooling) {
  std::vector<float> zero(kMvDim, 0.0f);
  Qx11MvRecord r;
  buildMvRecord(zero.data(), 1, 128, Qx11MvModality::text, nullptr, r);
  EXPECT_EQ(r.signs[0], ~uint64_t{0});
  EXPECT_EQ(r.codes[0], 0);
  // Ties to even: 0.5/127 codes to 0, 1.5/127 to 2.
  std::vector<float> v(kMvDim, 0.0f);
  v[0] = 0.5f / 127.0f, v[1] = 1.5f / 127.0f, v[2] = -2.0f, v[3] = -0.0f;
  int8_t codes[kMvDim];
  codeRow(v.data(), codes);
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[1], 2);
  EXPECT_EQ(codes[2], -127);
  EXPECT_TRUE(signWord(v.data()) & (uint64_t{1} << 3));
  EXPECT_FALSE(signWord(v.data()) & (uint64_t{1} << 2));

  std::mt19937_64 rng(3);
  std::vector<float> tokens = unitRows(rng, 30);
  for (auto modality : {Qx11MvModality::text, Qx11MvModality::image, Qx11MvModality::video}) {
    ASSERT_EQ(buildMvRecord(tokens.data(), 30, 1, modality, nullptr, r), 1);
    // One kept token: the normalised sum of all tokens, the pooled direction.
    int8_t pooledCodes[kMvDim];
    codeRow(r.pooled, pooledCodes);
    EXPECT_EQ(std::memcmp(pooledCodes, r.codes, kMvDim), 0);
    EXPECT_EQ(buildMvRecord(tokens.data(), 30, 7, modality, nullptr, r), 7);
    EXPECT_NE(r.signs[6], 0u);
    EXPECT_EQ(r.signs[7], 0u);
  }
}

TEST(OrnMvGate, WeightsAverageOneAndStayInRange) {
  Qx11QueryGate gate;
  std::mt19937_64 seed(1);
  std::vector<float> u = unitRows(seed, 1);
  std::vector<float> norms{2.0f}, w;
  computeGateWeights(gate, u.data(), norms.data(), 1, 0, 0, 0, w);
  EXPECT_EQ(w, std::vector<float>{1.0f});
  computeGateWeights(gate, u.data(), norms.data(), 0, 0, 0, 0, w);
  EXPECT_TRUE(w.empty());
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<float> uni(-1, 1);
  for (float& p : gate.params) p = uni(rng);
  gate.loaded = true;
  computeGateWeights(gate, u.data(), norms.data(), 1, 0, 0, 0, w);
  EXPECT_NEAR(w[0], 1.0f, 1e-6);
  for (uint32_t n : {2u, 13u, 128u}) {
    std::vector<float> vs = unitRows(rng, n), ns(n, 1.5f);
    computeGateWeights(gate, vs.data(), ns.data(), n, 0, 0, 0, w);
    double sum = 0;
    float lo = INFINITY, hi = 0;
    for (float x : w) sum += x, lo = std::min(lo, x), hi = std::max(hi, x);
    EXPECT_NEAR(sum, n, 1e-3 * n);
    EXPECT_LE(hi / lo, std::exp(1.2f) * 1.0001f);
  }
}

}  // namespace
}  // namespace qx11_mv
