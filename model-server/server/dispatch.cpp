#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "model-server/decision/prompt.hpp"
#include "model-server/heads/heads.hpp"
#include "model-server/server/handlers.hpp"
#include "model-server/server/orn_json.hpp"
#include "model-server/server/orn_server.hpp"

namespace qx11::orn {
namespace json = boost::json;

namespace {

uint64_t uptimeNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t gIdCounter = 0;

json::array namesOf(const auto& map) {
  json::array a;
  for (const auto& kv : map) a.emplace_back(kv.first);
  return a;
}

}  // namespace

double uptimeSeconds() { return static_cast<double>(uptimeNs()) / 1e9; }

std::string newId(const std::string& prefix) {
  char buf[64];
  const unsigned long long micros = uptimeNs() / 1000;
  const unsigned long long low = gIdCounter++ & 0xFFFFu;
  std::snprintf(buf, sizeof buf, "%s_%llx%04llx", prefix.c_str(), micros, low);
  return buf;
}

json::object usageJson(const OrnRuntime& rt, uint64_t inputTokens, uint64_t cached, uint64_t prefilled, double gpu,
                       double latencyMs) {
  json::object u;
  u["input_tokens"] = inputTokens;
  u["output_tokens"] = 0;
  u["completion_tokens"] = 0;
  u["prompt_tokens"] = inputTokens;
  u["total_tokens"] = inputTokens;
  u["prefilled_tokens"] = prefilled;
  u["cached_candidates"] = cached;
  u["cache_entries"] = static_cast<uint64_t>(rt.tapCache.size());
  u["gpu_ms"] = gpu * 1000.0;
  u["latency_ms"] = latencyMs;
  return u;
}

RequestMeter::RequestMeter(const OrnRuntime& rt) : startNs(uptimeNs()), prefilled(rt.prefilledTokens), gpu(rt.gpuSeconds) {}

json::object RequestMeter::usage(const OrnRuntime& rt, uint64_t inputTokens, uint64_t cached) const {
  const double ms = static_cast<double>(uptimeNs() - startNs) / 1e9 * 1000.0;
  return usageJson(rt, inputTokens, cached, rt.prefilledTokens - prefilled, rt.gpuSeconds - gpu, ms);
}

json::object healthJson(const OrnServer& s) {
  const OrnPack& p = *s.pack;
  const OrnRuntime& rt = *s.runtime;
  json::object h;
  h["ok"] = true;
  h["model"] = "corvantis-1.1-orn";
  h["lane"] = s.lane;
  h["head_dir"] = s.headDir;
  json::object reader;
  reader["model"] = p.model;
  json::array taps;
  for (uint32_t t : p.taps) taps.emplace_back(t);
  reader["taps"] = std::move(taps);
  reader["width"] = p.width;
  reader["hidden"] = p.hidden;
  reader["text_blake3"] = s.lane == "q4" ? p.textQ4Blake3 : s.lane == "q8" ? p.textQ8Blake3 : p.textBlake3;
  h["reader"] = std::move(reader);
  json::array heads;
  for (const auto& head : p.heads) heads.emplace_back(head.name);
  h["heads"] = std::move(heads);
  h["banks"] = namesOf(p.banks);
  h["mv_banks"] = namesOf(p.mvBanks);
  h["mv_head"] = p.mvEnabled;
  h["mv_query_gate"] = p.queryGate.loaded;
  h["mv_b_aux"] = !p.baux.weights.empty();
  h["bool_trained"] = p.boolTrained;
  h["gate_orthogonal_v5_verified"] = p.gateOrthogonalV5Verified;
  h["cache_entries"] = static_cast<uint64_t>(rt.tapCache.size());
  h["cache_capacity"] = rt.tapCache.capacity;
  h["cache_hits"] = rt.tapCache.hits;
  h["cache_misses"] = rt.tapCache.misses;
  h["ctx"] = s.ctx;
  h["uptime_s"] = uptimeSeconds() - s.startedAt;
  return h;
}

bool dispatchJson(OrnServer& server, const std::string& op, const json::object& request, json::object& response,
                  std::string& error) {
  using Handler = bool (*)(OrnServer&, const json::object&, json::object&, std::string&);
  static const std::pair<const char*, Handler> kOps[] = {
      {"primovane", handlePrimovane}, {"multi", handleMulti},         {"embed", handleEmbed},
      {"mv_index", handleMvIndex},    {"mv_search", handleMvSearch}, {"voice", handleVoice},
  };
  if (op == "health") {
    response = healthJson(server);
    return true;
  }
  for (const auto& [name, handler] : kOps) {
    if (op != name) continue;
    bool ok = false;
    try {
      ok = handler(server, request, response, error);
    } catch (const OrnNumericError& e) {
      error = e.what();
      ok = false;
    }
    if (!ok) response.clear();
    return ok;
  }
  error = "unknown op " + op;
  return false;
}

bool handleMulti(OrnServer& server, const json::object& request, json::object& response, std::string& error) {
  OrnRuntime& rt = *server.runtime;
  const OrnPack& pack = *server.pack;
  std::string stateText;
  if (!utf8Of(request.if_contains("state_text"), stateText)) {
    error = "state_text must be a string";
    return false;
  }
  if (stateText.empty()) {
    error = "state_text must not be empty";
    return false;
  }
  const RequestMeter meter(rt);
  std::vector<uint32_t> tokens;
  std::vector<float> state;
  if (!stateForText(rt, renderPrompt(stateText, nullptr), server.ctx, tokens, state, error)) return false;
  uint64_t inputTokens = tokens.size(), cached = 0;
  std::vector<std::vector<double>> probs(pack.heads.size());
  std::vector<float> logits;
  for (size_t h = 0; h < pack.heads.size(); ++h) fastHeadProbs(pack.heads[h], state.data(), pack.width, logits, probs[h]);
  response["id"] = newId("orn");
  response["object"] = "orn.multi";
  response["model"] = server.model;
  response["fast_heads"] = fastHeadJson(pack, probs);
  std::vector<float> u;
  towerEmbed(pack.phi, state.data(), u);

  const json::value* todo = request.if_contains("todo_candidates");
  if (todo != nullptr && todo->is_array() && !todo->get_array().empty()) {
    const json::array& list = todo->get_array();
    if (list.size() > 256) {
      error = "todo_candidates holds over 256 entries";
      return false;
    }
    std::vector<std::string> texts;
    std::vector<double> scores;
    std::vector<float> v;
    for (const auto& entry : list) {
      std::string text;
      if (!utf8Of(&entry, text) || text.empty()) {
        error = "todo_candidates entries must be non-empty strings";
        return false;
      }
      const uint64_t hitsBefore = rt.tapCache.hits;
      std::vector<float> cstate;
      if (!stateForText(rt, renderDescriptor(text, text), server.ctx, tokens, cstate, error)) return false;
      if (rt.tapCache.hits > hitsBefore) ++cached;
      inputTokens += tokens.size();
      towerEmbed(pack.psi, cstate.data(), v);
      double dot = 0;
      for (uint32_t i = 0; i < pack.phi.out; ++i) dot += static_cast<double>(u[i]) * static_cast<double>(v[i]);
      scores.push_back(dot * std::exp(static_cast<double>(pack.logTau)));
      texts.push_back(std::move(text));
    }
    std::vector<float> scores32(scores.begin(), scores.end());
    std::vector<double> p;
    softmaxInPlace(scores32, p);
    std::vector<size_t> order(texts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
    json::array ranking;
    for (size_t i : order) {
      ranking.push_back(json::object{{"candidate", texts[i]}, {"score", scores[i]}, {"probability", p[i]}});
    }
    response["todo_ranking"] = std::move(ranking);
  }

  if (const json::value* bankValue = request.if_contains("shortlist_bank")) {
    std::string name;
    if (!utf8Of(bankValue, name)) {
      error = "shortlist_bank must be a string";
      return false;
    }
    auto it = pack.banks.find(name);
    if (it == pack.banks.end()) {
      error = "no psi bank named " + name + " in this head pack";
      return false;
    }
    const OrnBank& bank = it->second;
    if (bank.keys.size() != bank.rows) {
      error = "bank " + name + " has no key list";
      return false;
    }
    double topK = 6;
    if (const json::value* k = request.if_contains("top_k")) {
      if (!jsonPositiveInteger(k, topK)) {
        error = "top_k must be a positive integer";
        return false;
      }
    }
    std::vector<std::pair<double, uint32_t>> scored(bank.rows);
    for (uint32_t r = 0; r < bank.rows; ++r) {
      const float* row = bank.data.data + size_t{r} * bank.dim;
      double dot = 0;
      for (uint32_t i = 0; i < bank.dim; ++i) dot += static_cast<double>(u[i]) * static_cast<double>(row[i]);
      scored[r] = {dot, r};
    }
    const size_t n = static_cast<size_t>(std::min<double>(bank.rows, topK));
    std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(n), scored.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    json::array rows;
    for (size_t i = 0; i < n; ++i) {
      rows.push_back(json::object{{"key", bank.keys[scored[i].second]}, {"score", scored[i].first}});
    }
    response["shortlist"] = json::object{{"bank", name}, {"top_k", n}, {"rows", std::move(rows)}};
  }
  response["usage"] = meter.usage(rt, inputTokens, cached);
  return true;
}

bool handleEmbed(OrnServer& server, const json::object& request, json::object& response, std::string& error) {
  OrnRuntime& rt = *server.runtime;
  const OrnPack& pack = *server.pack;
  const json::value* texts = request.if_contains("texts");
  if (texts == nullptr || !texts->is_array() || texts->get_array().empty()) {
    error = "texts must be a non-empty array";
    return false;
  }
  if (texts->get_array().size() > 256) {
    error = "texts holds over 256 entries";
    return false;
  }
  std::string towerName;
  if (!utf8Of(request.if_contains("tower"), towerName) || (towerName != "phi" && towerName != "psi")) {
    error = "tower must be phi or psi";
    return false;
  }
  const OrnTower& tower = towerName == "phi" ? pack.phi : pack.psi;
  const RequestMeter meter(rt);
  uint64_t inputTokens = 0, cached = 0;
  json::array embeddings;
  std::vector<uint32_t> tokens;
  std::vector<float> state, e;
  for (const auto& entry : texts->get_array()) {
    std::string text;
    if (!utf8Of(&entry, text) || text.empty()) {
      error = "texts entries must be non-empty strings";
      return false;
    }
    const uint64_t hitsBefore = rt.tapCache.hits;
    if (!stateForText(rt, renderDescriptor(text, text), server.ctx, tokens, state, error)) return false;
    if (rt.tapCache.hits > hitsBefore) ++cached;
    inputTokens += tokens.size();
    towerEmbed(tower, state.data(), e);
    json::array values;
    values.reserve(e.size());
    for (float x : e) values.emplace_back(x);
    embeddings.emplace_back(std::move(values));
  }
  response["id"] = newId("orn");
  response["object"] = "orn.embedding";
  response["model"] = server.model;
  response["tower"] = towerName;
  response["dim"] = pack.phi.out;
  response["embeddings"] = std::move(embeddings);
  response["usage"] = meter.usage(rt, inputTokens, cached);
  return true;
}

}  // namespace qx11::orn
