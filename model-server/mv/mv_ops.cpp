// The mv_index and mv_search operations.
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "model-server/decision/prompt.hpp"
#include "model-server/mv/mv_index.hpp"
#include "model-server/mv/mv_search.hpp"
#include "model-server/server/handlers.hpp"
#include "model-server/server/orn_json.hpp"
#include "model-server/server/orn_server.hpp"

namespace qx11::orn {
namespace json = boost::json;
using namespace qx11_mv;

namespace {

// A JSON number, or a string holding one, as float. Anything else reads as 0.
float floatOf(const json::value& v) {
  if (v.is_number()) return static_cast<float>(v.to_number<double>());
  if (v.is_string()) return std::strtof(std::string(v.get_string()).c_str(), nullptr);
  return 0.0f;
}

// "tokens" rows of exactly 64 values, each unit-normalised; false on a wrong length.
bool readTokenRows(const json::array& rows, std::vector<float>& vectors, std::vector<float>* norms) {
  vectors.assign(rows.size() * kMvDim, 0.0f);
  if (norms) norms->assign(rows.size(), 0.0f);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].is_array() || rows[i].get_array().size() != kMvDim) return false;
    float* v = vectors.data() + i * kMvDim;
    for (uint32_t d = 0; d < kMvDim; ++d) v[d] = floatOf(rows[i].get_array()[d]);
    const float norm = unitNormalise(v, kMvDim);
    if (norms) (*norms)[i] = norm;
  }
  return true;
}

// A save path is a relative name inside the bank folder: no absolute path, no "..", and
// no symbolic link on the way or at the end, so a request cannot write elsewhere.
bool confinedPath(const std::string& folder, const std::string& relative, std::string& full) {
  if (relative.empty() || relative.front() == '/') return false;
  std::string at = folder;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    const std::string part = relative.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    at += "/" + part;
    struct stat st {};
    const bool last = slash == relative.size();
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return false;
      if (!last && !S_ISDIR(st.st_mode)) return false;
      if (last && !S_ISREG(st.st_mode)) return false;
    } else if (!last) {
      return false;  // folders are not created on a request's behalf
    }
    start = slash + 1;
  }
  full = at;
  return true;
}

bool unsignedParam(const json::object& request, const char* key, uint32_t& out, std::string& error) {
  const json::value* v = request.if_contains(key);
  if (v == nullptr) return true;
  if (!v->is_number() || !(v->to_number<double>() >= 1)) {
    error = std::string("invalid ") + key;
    return false;
  }
  const double d = std::trunc(v->to_number<double>());
  out = d >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(d);
  return true;
}

}  // namespace

bool handleMvSearch(OrnServer& s, const json::object& request, json::object& response, std::string& error) {
  OrnRuntime& rt = *s.runtime;
  OrnPack& pack = *s.pack;
  std::string name;
  if (!utf8Of(request.if_contains("bank"), name) || name.empty()) {
    error = "bank must be a non-empty string";
    return false;
  }
  auto bank = pack.mvBanks.find(name);
  if (bank == pack.mvBanks.end()) {
    error = "no mv_bank named " + name;
    return false;
  }
  uint32_t topK = 10, n1 = 5000, n2 = 1000;
  if (!unsignedParam(request, "top_k", topK, error) || !unsignedParam(request, "n1", n1, error) ||
      !unsignedParam(request, "n2", n2, error)) {
    return false;
  }
  float theta = 0.38f, beta = 2.5f;
  if (const json::value* v = request.if_contains("noise_theta"); v && v->is_number()) theta = static_cast<float>(v->to_number<double>());
  if (const json::value* v = request.if_contains("noise_beta"); v && v->is_number()) beta = static_cast<float>(v->to_number<double>());
  const bool useBaux = jsonFlag(request.if_contains("use_b_aux"));
  const RequestMeter meter(rt);
  std::vector<float> vectors, norms;
  uint64_t textTokens = 0;
  const json::value* tokens = request.if_contains("query_tokens");
  std::string text;
  if (tokens != nullptr && tokens->is_array()) {
    if (tokens->get_array().empty()) {
      error = "query_tokens must be non-empty";
      return false;
    }
    if (!readTokenRows(tokens->get_array(), vectors, &norms)) {
      error = "each query token must have 64 floats";
      return false;
    }
  } else if (utf8Of(request.if_contains("text"), text) && !text.empty()) {
    std::vector<uint32_t> ids;
    std::vector<float> states;
    if (!statesForAllTokens(rt, "<|im_start|>user\n" + text + "<|im_end|>\n", s.ctx, ids, states, error)) return false;
    textTokens = ids.size();
    projectTokensTo64D(pack, states.data(), static_cast<uint32_t>(ids.size()), useBaux, vectors, norms);
  } else {
    error = "search needs text or query_tokens";
    return false;
  }
  const uint32_t q = static_cast<uint32_t>(norms.size());
  std::vector<float> weights;
  computeGateWeights(pack.queryGate, vectors.data(), norms.data(), q, 0, 0, 0, weights);
  std::vector<Qx11MvSearchHit> hits;
  Qx11MvSearchStats stats;
  searchBank(bank->second, vectors.data(), weights.data(), q, topK, n1, n2, theta, beta, hits, &stats);
  json::array hitList;
  for (const auto& h : hits) {
    const auto& keys = bank->second.keys;
    const std::string key = h.index < keys.size() && !keys[h.index].empty() ? keys[h.index] : std::to_string(h.index);
    hitList.push_back(json::object{{"index", h.index}, {"key", key}, {"score", h.score}});
  }
  response["id"] = newId("orn");
  response["object"] = "orn.mv_search";
  response["bank"] = name;
  response["query_tokens"] = q;
  response["query_gate_active"] = pack.queryGate.loaded;
  response["b_aux_active"] = useBaux && !pack.baux.weights.empty();
  response["hits"] = std::move(hitList);
  response["search_timing"] = json::object{{"stage1_ms", stats.stage1Ms}, {"stage2_ms", stats.stage2Ms},
                                            {"stage3_ms", stats.stage3Ms}, {"total_ms", stats.totalMs},
                                            {"stage1_kept", stats.stage1Kept}, {"stage2_kept", stats.stage2Kept}};
  response["usage"] = meter.usage(rt, textTokens, 0);
  return true;
}

bool handleMvIndex(OrnServer& s, const json::object& request, json::object& response, std::string& error) {
  OrnRuntime& rt = *s.runtime;
  OrnPack& pack = *s.pack;
  std::string name;
  if (!utf8Of(request.if_contains("bank"), name) || name.empty()) {
    error = "bank must be a non-empty string";
    return false;
  }
  const json::value* items = request.if_contains("items");
  if (items == nullptr || !items->is_array() || items->get_array().empty()) {
    error = "items must be a non-empty array";
    return false;
  }
  uint32_t k = 128;
  if (const json::value* v = request.if_contains("max_k")) {
    double d = 0;
    if (!jsonNumber(v, d) || d < 1 || d > 128) {
      error = "max_k must be in 1..128";
      return false;
    }
    k = static_cast<uint32_t>(d);
  }
  const bool useBaux = jsonFlag(request.if_contains("use_b_aux"));
  const RequestMeter meter(rt);
  Qx11MvBank& bank = pack.mvBanks[name];
  if (bank.name.empty()) bank.name = name;
  uint64_t inputTokens = 0;
  for (const auto& itemValue : items->get_array()) {
    if (!itemValue.is_object()) {
      error = "items entries must be objects";
      return false;
    }
    const json::object& item = itemValue.get_object();
    std::string key, modalityText, text;
    if (!utf8Of(item.if_contains("key"), key) || key.empty()) {
      error = "item key must be a non-empty string";
      return false;
    }
    utf8Of(item.if_contains("modality"), modalityText);
    const Qx11MvModality modality = modalityText == "image"   ? Qx11MvModality::image
                                    : modalityText == "video" ? Qx11MvModality::video
                                                              : Qx11MvModality::text;
    std::vector<float> vectors;
    uint32_t n = 0;
    if (const json::value* t = item.if_contains("tokens"); t != nullptr && t->is_array()) {
      if (t->get_array().empty()) {
        error = "item tokens must be non-empty";
        return false;
      }
      if (!readTokenRows(t->get_array(), vectors, nullptr)) {
        error = "each token vector must have 64 floats";
        return false;
      }
      n = static_cast<uint32_t>(t->get_array().size());
    } else if (utf8Of(item.if_contains("text"), text) && !text.empty()) {
      std::vector<uint32_t> ids;
      std::vector<float> states, norms;
      if (!statesForAllTokens(rt, renderDescriptor(key, text), s.ctx, ids, states, error)) return false;
      n = static_cast<uint32_t>(ids.size());
      projectTokensTo64D(pack, states.data(), n, useBaux, vectors, norms);
      inputTokens += n;
    } else {
      error = "item needs text or tokens";
      return false;
    }
    std::vector<float> coords;
    if (const json::value* c = item.if_contains("coords"); c != nullptr && c->is_array() && c->get_array().size() == n) {
      coords.assign(size_t{n} * 3, 0.0f);
      for (uint32_t i = 0; i < n; ++i) {
        const json::value& e = c->get_array()[i];
        if (!e.is_array()) continue;
        for (size_t j = 0; j < 3 && j < e.get_array().size(); ++j) coords[3 * i + j] = floatOf(e.get_array()[j]);
      }
    }
    auto record = std::make_unique<Qx11MvRecord>();
    const uint16_t kept = buildMvRecord(vectors.data(), n, k, modality, coords.empty() ? nullptr : coords.data(), *record);
    bank.appendOwned(key, *record, kept);
  }
  if (std::string path; utf8Of(request.if_contains("save_path"), path) && !path.empty()) {
    std::string full;
    if (!confinedPath(s.bankDir, path, full)) {
      error = "save_path must name a file inside the head pack folder (no absolute path, .. or link)";
      return false;
    }
    if (!bank.saveFile(full, error)) return false;
  }
  response["id"] = newId("orn");
  response["object"] = "orn.mv_index";
  response["bank"] = name;
  response["records"] = bank.count;
  response["bytes_per_record"] = 9472;
  response["usage"] = meter.usage(rt, inputTokens, 0);
  return true;
}

}  // namespace qx11::orn
