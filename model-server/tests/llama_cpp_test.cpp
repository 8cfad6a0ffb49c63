// Cross-check against llama.cpp (node-llama-cpp) on a GGUF export of the same weights:
// the greedy continuation of a prompt agrees where our logits leave a clear margin.
#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "model-server/engine/feature_engine.hpp"
#include "model-server/testing/gguf_writer.hpp"
#include "model-server/tests/test_support.hpp"

namespace qx11 {
namespace {

using testgen::Lane;

std::filesystem::path nodeLlamaCpp() {
  if (const char* env = std::getenv("QX11_NODE_LLAMA_CPP"); env && *env) return env;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".cache/velinto/qx11-npm/node_modules/node-llama-cpp/dist/index.js";
}

struct LlamaRun {
  std::vector<uint32_t> next;
  double prefillSeconds = 0, decodeSeconds = 0;
};

LlamaRun runLlama(const std::filesystem::path& gguf, const std::vector<uint32_t>& prompt, int decode,
                  const std::filesystem::path& dir) {
  boost::json::array ids;
  for (uint32_t t : prompt) ids.emplace_back(t);
  std::ofstream(dir / "prompt.json") << boost::json::serialize(ids);
  const std::string cmd = "node " + std::string(VELINTO_SOURCE_DIR) + "/model-server/tests/peers/llama_run.mjs " +
                          nodeLlamaCpp().string() + " " + gguf.string() + " 2 " + std::to_string(decode) + " < " +
                          (dir / "prompt.json").string();
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (!p || ::pclose(p) != 0) throw std::runtime_error("node-llama-cpp failed: " + out);
  const auto doc = boost::json::parse(out).as_object();
  LlamaRun r;
  for (const auto& v : doc.at("next").as_array()) r.next.push_back(static_cast<uint32_t>(v.to_number<int64_t>()));
  r.prefillSeconds = doc.at("prefillSeconds").to_number<double>();
  r.decodeSeconds = doc.at("decodeSeconds").to_number<double>();
  return r;
}

double margin(const float* logits, uint32_t n) {
  float a = -INFINITY, b = -INFINITY;
  for (uint32_t i = 0; i < n; ++i) {
    if (logits[i] > a) {
      b = a;
      a = logits[i];
    } else if (logits[i] > b) {
      b = logits[i];
    }
  }
  return a - b;
}

TEST(Qx11LlamaCpp, GreedyTokensAgreeOnTheSameWeights) {
  ASSERT_TRUE(std::filesystem::exists(nodeLlamaCpp()))
      << nodeLlamaCpp() << " is missing: run scripts/bootstrap (scripts/deps/hook-model-server-npm.sh installs "
      << "node-llama-cpp), or point QX11_NODE_LLAMA_CPP at its dist/index.js";
  testing_support::TempDir dir;
  const GeometryProfile p = GeometryProfile::tiny();
  const auto master = testgen::MasterModel::generate(p, 2026);
  testgen::writeModelDir(dir.path(), master);
  const std::vector<uint32_t> prompt = {1, 50, 100, 200, 300, 400, 17, 9, 260, 480};
  int compared = 0;
  for (Lane lane : {Lane::bf16, Lane::q8, Lane::q4}) {
    SCOPED_TRACE(testgen::laneFile(lane));
    const auto gguf = dir / (std::string(testgen::laneFile(lane)) + ".gguf");
    testgen::writeGguf(gguf, master, lane);
    const LlamaRun theirs = runLlama(gguf, prompt, 4, dir.path());
    CpuDevice device(2);
    Qx11FeatureEngine fe;
    qx11FeatureEngineInit(fe, &device, (dir / testgen::laneFile(lane)).string(), {1}, p.ctx, 32, p);
    uint32_t token = qx11PrefillWide(fe.prefill, fe.step, prompt, true);
    const float* logits = fe.prefill.buffers.logits.as<float>();
    // llama.cpp keeps f16 keys and values and rounds differently: compare only where
    // our top-2 margin is clear of that noise, and stop at the first unclear step.
    for (size_t i = 0; i < theirs.next.size(); ++i) {
      if (margin(logits, p.vocab) < 0.05) break;
      EXPECT_EQ(token, theirs.next[i]) << "step " << i;
      ++compared;
      if (token != theirs.next[i]) break;
      token = qx11StepDecode(fe.step, token);
      logits = fe.step.lastLogits.data();
    }
  }
  EXPECT_GT(compared, 3) << "no step had a clear margin; choose another prompt";
  std::printf("llama.cpp agreement: %d greedy steps compared\n", compared);
}

}  // namespace
}  // namespace qx11
