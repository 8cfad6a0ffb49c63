// The voice operation: one reader pass over the framed transcript gives the input gate's
// action and the trigger matches of a bank.
#include <algorithm>

#include "model-server/heads/heads.hpp"
#include "model-server/mv/mv_search.hpp"
#include "model-server/server/handlers.hpp"
#include "model-server/server/orn_json.hpp"
#include "model-server/server/orn_server.hpp"

namespace qx11::orn {
namespace json = boost::json;

bool handleVoice(OrnServer& s, const json::object& request, json::object& response, std::string& error) {
  OrnRuntime& rt = *s.runtime;
  const OrnPack& pack = *s.pack;
  std::string transcript, goal = "none", bankName = "tools";
  if (!utf8Of(request.if_contains("transcript"), transcript) || transcript.empty()) {
    error = "transcript must be a non-empty string";
    return false;
  }
  const bool busy = jsonFlag(request.if_contains("busy"));
  utf8Of(request.if_contains("goal"), goal);
  utf8Of(request.if_contains("bank"), bankName);
  double topK = 5;
  if (const json::value* v = request.if_contains("top_k")) {
    if (!jsonNumber(v, topK) || topK < 1) {
      error = "invalid top_k";
      return false;
    }
  }
  const uint32_t K = topK >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(topK);
  const RequestMeter meter(rt);
  const std::string prompt = "<|im_start|>user\nbusy: " + std::string(busy ? "true" : "false") + "\ngoal: " + goal +
                             "\ntodos: none\nuser: " + transcript + "<|im_end|>\n";
  std::vector<uint32_t> tokens;
  std::vector<float> states;
  if (!statesForAllTokens(rt, prompt, s.ctx, tokens, states, error)) return false;
  const uint32_t n = static_cast<uint32_t>(tokens.size());
  const float* last = states.data() + size_t{n - 1} * pack.width;
  std::vector<std::vector<double>> probs(pack.heads.size());
  std::vector<float> logits;
  for (size_t h = 0; h < pack.heads.size(); ++h) fastHeadProbs(pack.heads[h], last, pack.width, logits, probs[h]);
  std::string action = "send_now";
  double confidence = 0;
  if (auto it = pack.headIndex.find("input_gate"); it != pack.headIndex.end()) {
    const auto& p = probs[it->second];
    const size_t best = static_cast<size_t>(std::max_element(p.begin(), p.end()) - p.begin());
    action = pack.heads[it->second].labels[best];
    confidence = p[best];
  }
  std::string mode = "none";
  json::array triggers;
  if (auto mv = pack.mvBanks.find(bankName); mv != pack.mvBanks.end()) {
    mode = "mv_64d_noisefloor";
    std::vector<float> vectors, norms, weights;
    qx11_mv::projectTokensTo64D(pack, states.data(), n, false, vectors, norms);
    qx11_mv::computeGateWeights(pack.queryGate, vectors.data(), norms.data(), n, 0, 0, 0, weights);
    std::vector<qx11_mv::Qx11MvSearchHit> hits;
    qx11_mv::searchBank(mv->second, vectors.data(), weights.data(), n, K, 5000, 1000, 0.38f, 2.5f, hits, nullptr);
    for (const auto& h : hits) {
      const auto& keys = mv->second.keys;
      triggers.push_back(json::object{{"key", h.index < keys.size() ? keys[h.index] : std::string()}, {"score", h.score}});
    }
  } else if (auto bank = pack.banks.find(bankName); bank != pack.banks.end() && bank->second.keys.size() == bank->second.rows) {
    mode = "psi_256d";
    const OrnBank& b = bank->second;
    std::vector<float> u;
    towerEmbed(pack.phi, last, u);
    std::vector<std::pair<double, uint32_t>> scored(b.rows);
    for (uint32_t r = 0; r < b.rows; ++r) {
      double dot = 0;
      for (uint32_t i = 0; i < b.dim; ++i) dot += static_cast<double>(u[i]) * static_cast<double>(b.data.data[size_t{r} * b.dim + i]);
      scored[r] = {dot, r};
    }
    const size_t keep = std::min<size_t>(b.rows, K);
    std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(keep), scored.end(),
                      [](const auto& a, const auto& c) { return a.first > c.first; });
    for (size_t i = 0; i < keep; ++i) triggers.push_back(json::object{{"key", b.keys[scored[i].second]}, {"score", scored[i].first}});
  }
  json::object usage = meter.usage(rt, n, 0);
  response["id"] = newId("orn");
  response["object"] = "orn.voice";
  response["action"] = action;
  response["confidence"] = confidence;
  response["fast_heads"] = fastHeadJson(pack, probs);
  response["trigger_mode"] = mode;
  response["trigger_bank"] = bankName;
  response["triggers"] = std::move(triggers);
  response["latency_ms"] = usage["latency_ms"];
  response["usage"] = std::move(usage);
  return true;
}

}  // namespace qx11::orn
