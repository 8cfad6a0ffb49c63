// Towers and fast heads against numpy on the same files: the test writes a state vector,
// numpy reads head.json and weights.f32 and recomputes the tower embeddings and the head
// probabilities in float64.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "base/process.hpp"
#include "model-server/heads/heads.hpp"
#include "model-server/testing/head_pack_gen.hpp"
#include "model-server/testing/model_gen.hpp"
#include "model-server/tests/test_support.hpp"

namespace qx11::orn {
namespace {

namespace json = boost::json;

const char* kOracle = R"PY(
import json, sys
import numpy as np
d = sys.argv[1]
head = json.load(open(d + "/head.json"))
w = np.fromfile(d + "/weights.f32", dtype="<f4").astype(np.float64)
state = np.fromfile(d + "/state.f32", dtype="<f4").astype(np.float64)
def t(name):
    for e in head["weights"]["tensors"]:
        if e["name"] == name:
            n = int(np.prod(e["shape"]))
            return w[e["offset"] // 4: e["offset"] // 4 + n]
    return None
out = {}
for tower in ("phi", "psi"):
    cfg = head["towers"][tower]
    h = t(tower + ".w1").reshape(cfg["hidden"], cfg["in"]) @ state + t(tower + ".b1")
    h = h / (1 + np.exp(-h))
    o = t(tower + ".w2").reshape(cfg["out"], cfg["hidden"]) @ h + t(tower + ".b2")
    out[tower] = list(o / np.linalg.norm(o))
for fh in head["fast_heads"]:
    name = fh["name"]
    z = t("fh." + name + ".w").reshape(fh["classes"], -1) @ state
    b = t("fh." + name + ".b")
    if b is not None:
        z = z + b
    z = z / fh.get("temperature", 1.0)
    p = np.exp(z - z.max())
    out[name] = list(p / p.sum())
print(json.dumps(out))
)PY";

TEST(OrnHeads, TowersAndFastHeadsMatchNumpy) {
  testing_support::TempDir dir;
  auto spec = testgen::headPackSpec({2, 4, 6}, 32, 21);
  testgen::writeHeadPack(dir.path(), spec);
  testgen::Prng rng(8);
  std::vector<float> state(spec.width);
  for (float& x : state) x = rng.normalish();
  std::ofstream(dir / "state.f32", std::ios::binary).write(reinterpret_cast<const char*>(state.data()),
                                                         static_cast<std::streamsize>(state.size() * 4));
  std::ofstream(dir / "oracle.py") << kOracle;
  auto r = base::process::run({.argv = {"/usr/bin/python3", (dir / "oracle.py").string(), dir.path().string()}},
                              std::chrono::seconds(60));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status.code, 0) << r->err;
  const json::value oracle = json::parse(r->out);

  const OrnPack pack = loadPack(dir.path().string());
  std::vector<float> e;
  for (const auto& [name, tower] : {std::pair<const char*, const OrnTower*>{"phi", &pack.phi}, {"psi", &pack.psi}}) {
    towerEmbed(*tower, state.data(), e);
    const auto& expected = oracle.at(name).as_array();
    ASSERT_EQ(e.size(), expected.size());
    for (size_t i = 0; i < e.size(); ++i) EXPECT_NEAR(e[i], expected[i].to_number<double>(), 2e-5) << name << i;
  }
  std::vector<float> logits;
  std::vector<double> p;
  for (const auto& head : pack.heads) {
    fastHeadProbs(head, state.data(), pack.width, logits, p);
    const auto& expected = oracle.at(head.name).as_array();
    ASSERT_EQ(p.size(), expected.size());
    for (size_t c = 0; c < p.size(); ++c) EXPECT_NEAR(p[c], expected[c].to_number<double>(), 2e-5) << head.name;
  }
}

TEST(OrnHeads, SoftmaxGuards) {
  std::vector<double> p;
  softmaxInPlace({0, 0}, p);
  EXPECT_EQ(p, (std::vector<double>{0.5, 0.5}));
  softmaxInPlace({1000, 0}, p);
  EXPECT_EQ(p[0], 1.0);
  EXPECT_EQ(p[1], 0.0);
  for (const auto& bad : {std::vector<float>{1, NAN}, std::vector<float>{INFINITY, 0}, std::vector<float>{}}) {
    try {
      softmaxInPlace(bad, p);
      ADD_FAILURE() << "accepted";
    } catch (const OrnNumericError& e) {
      EXPECT_STREQ(e.what(), "softmax numerics invalid");
    }
  }
}

TEST(OrnHeads, CollapsedTowerFailsTheRequestAndTiesPickTheFirstLabel) {
  std::vector<float> w1(4, 0.5f), b1(2, 0.0f), w2(4, 0.0f), b2(2, 0.0f);
  OrnTower t{2, 2, 2, w1.data(), b1.data(), w2.data(), b2.data()};
  std::vector<float> in{1, 2}, out;
  EXPECT_THROW(towerEmbed(t, in.data(), out), OrnNumericError);

  OrnPack pack;
  OrnFastHead h;
  h.name = "h";
  h.classes = 3;
  h.labels = {"a", "b", "c"};
  pack.heads.push_back(h);
  const json::object o = fastHeadJson(pack, {{0.4, 0.4, 0.2}});
  EXPECT_EQ(o.at("h").at("label"), "a");
  EXPECT_EQ(o.at("h").at("probability"), 0.4);
  EXPECT_TRUE(fastHeadJson(OrnPack(), {}).empty());
}

}  // namespace
}  // namespace qx11::orn
