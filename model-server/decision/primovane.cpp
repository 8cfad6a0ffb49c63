#include "model-server/decision/primovane.hpp"

#include <algorithm>
#include <cmath>

#include "model-server/heads/heads.hpp"
#include "model-server/server/handlers.hpp"
#include "model-server/server/orn_json.hpp"
#include "model-server/server/orn_server.hpp"

namespace qx11::orn {
namespace json = boost::json;

namespace {

const char* const kPlaceholderState = "(no state provided)";

struct ParsedQuestion {
  OrnQuestion question;
  std::vector<float> state;
  bool viaLogits = false, viaRubric = false, hasLogits = false;
  OrnLogitMode mode = OrnLogitMode::OptionLetter;
  bool nullCalibrate = false, permuteCalibrate = false;
  OrnFieldResult result;
  std::string nullPrompt;
  std::vector<uint32_t> optionIds;
  std::vector<OrnQuestion> rubricQuestions;
  std::vector<std::vector<float>> rubricStates;
  std::vector<double> directProbs;
};

OrnRenderQuestion renderOf(const OrnQuestion& q) { return renderQuestionOf(q); }

bool digitKeyed(const OrnQuestion& q) {
  if (q.candidates.size() < 2 || q.candidates.size() > 10) return false;
  for (const auto& c : q.candidates) {
    if (c.key.size() != 1 || c.key[0] < '0' || c.key[0] > '9') return false;
  }
  return true;
}

std::string letter(size_t position) { return std::string(1, static_cast<char>(65 + position)); }

std::string labelOf(const OrnQuestion& q, OrnLogitMode mode, size_t candidate, size_t position) {
  switch (mode) {
    case OrnLogitMode::NumericScore: return q.candidates[candidate].key;
    case OrnLogitMode::YesNo: return q.candidates[candidate].key == "true" ? "Yes" : "No";
    default: return letter(position);
  }
}

// The single token of a label, or false when it encodes to more or fewer.
bool singleToken(const OrnRuntime& rt, const std::string& label, uint32_t& id) {
  std::vector<uint32_t> ids;
  try {
    ids = rt.tokenizer.encode(label, false);
  } catch (...) {
    return false;
  }
  if (ids.size() != 1) return false;
  id = ids[0];
  return true;
}

double inverseTemperature(float logitTemp) {
  const double t = static_cast<double>(logitTemp);
  return 1.0 / (std::isnan(t) ? 0.05 : std::max(t, 0.05));
}

enum class LogitRead { read, fallBack, failed };

LogitRead readOptionLogits(OrnServer& s, const std::string& stateText, ParsedQuestion& pq, uint64_t& promptTokens,
                           std::string& error) {
  OrnRuntime& rt = *s.runtime;
  const OrnQuestion& q = pq.question;
  const size_t n = q.candidates.size();
  const OrnRenderQuestion rq = renderOf(q);
  pq.optionIds.clear();
  for (size_t i = 0; i < n; ++i) {
    uint32_t id = 0;
    if (!singleToken(rt, labelOf(q, pq.mode, i, i), id)) {
      pq.optionIds.clear();
      return LogitRead::fallBack;
    }
    pq.optionIds.push_back(id);
  }
  std::vector<uint32_t> tokens;
  std::vector<float> l;
  if (!logitsForText(rt, renderLogitPrompt(stateText, rq, pq.mode), s.ctx, pq.optionIds, &tokens, l, error)) {
    return LogitRead::failed;
  }
  promptTokens += tokens.size();
  if (pq.permuteCalibrate && n >= 2) {
    std::vector<double> acc(n, 0.0);
    auto addCentred = [&](const std::vector<float>& reading, const std::vector<size_t>& shown) {
      double m = 0;
      for (float v : reading) m += v;
      m /= static_cast<double>(n);
      for (size_t j = 0; j < n; ++j) acc[shown[j]] += static_cast<double>(reading[j]) - m;
    };
    std::vector<size_t> identity(n);
    for (size_t j = 0; j < n; ++j) identity[j] = j;
    addCentred(l, identity);
    size_t passes = 1;
    std::vector<std::vector<size_t>> orders;
    if (n >= 7) {
      std::vector<size_t> reversed(n);
      for (size_t j = 0; j < n; ++j) reversed[j] = n - 1 - j;
      orders.push_back(reversed);
    } else {
      for (size_t r = 1; r < n; ++r) {
        std::vector<size_t> rotated(n);
        for (size_t j = 0; j < n; ++j) rotated[j] = (j + r) % n;
        orders.push_back(rotated);
      }
    }
    for (const auto& shown : orders) {
      OrnRenderQuestion permuted = rq;
      std::vector<uint32_t> ids(n);
      for (size_t j = 0; j < n; ++j) {
        permuted.options[j] = rq.options[shown[j]];
        if (pq.mode == OrnLogitMode::OptionLetter) {
          uint32_t id = 0;
          std::vector<uint32_t> enc = rt.tokenizer.encode(letter(j), false);
          id = enc.empty() ? 0 : enc[0];
          ids[j] = id;
        } else {
          ids[j] = pq.optionIds[shown[j]];
        }
      }
      std::vector<float> reading;
      if (!logitsForText(rt, renderLogitPrompt(stateText, permuted, pq.mode), s.ctx, ids, &tokens, reading, error)) {
        return LogitRead::failed;
      }
      promptTokens += tokens.size();
      addCentred(reading, shown);
      ++passes;
    }
    for (size_t i = 0; i < n; ++i) l[i] = static_cast<float>(acc[i] / static_cast<double>(passes));
  }
  pq.result.logits = l;
  pq.hasLogits = true;
  if (pq.nullCalibrate) pq.nullPrompt = renderLogitPrompt(kPlaceholderState, rq, pq.mode);
  return LogitRead::read;
}

bool scoreOptionLogits(OrnServer& s, ParsedQuestion& pq, std::string& error) {
  std::vector<float>& l = pq.result.logits;
  if (pq.nullCalibrate && !pq.nullPrompt.empty()) {
    std::vector<float> z;
    if (!s.nullLogits.get(pq.nullPrompt, z)) {
      if (!logitsForText(*s.runtime, pq.nullPrompt, s.ctx, pq.optionIds, nullptr, z, error)) return false;
      s.nullLogits.put(pq.nullPrompt, z);
    }
    if (!z.empty() && z.size() == l.size()) {
      for (size_t i = 0; i < l.size(); ++i) l[i] -= z[i];
    }
  }
  const float t = static_cast<float>(inverseTemperature(s.logitTemp));
  for (float& v : l) v *= t;
  softmaxInPlace(l, pq.result.probs);
  return true;
}

bool readRubric(OrnServer& s, const std::string& stateText, ParsedQuestion& pq, uint64_t& promptTokens,
                std::string& error) {
  OrnRuntime& rt = *s.runtime;
  const OrnQuestion& q = pq.question;
  const size_t n = q.candidates.size();
  std::string rubric;
  for (size_t k = 0; k < n; ++k) {
    if (k) rubric += "\n";
    rubric += "  " + q.candidates[k].key + ": " + q.candidates[k].text;
  }
  for (size_t k = 0; k < n; ++k) {
    const auto& c = q.candidates[k];
    OrnQuestion level;
    level.key = q.key + "__ovr_" + std::to_string(k);
    level.type = "bool";
    level.instructions = q.instructions + "\nRubric:\n" + rubric + "\nIs score " + c.key + " (" + c.text +
                         ") the single best-fitting level for this item among all levels in the rubric?";
    level.candidates = {{"false", "Another rubric level fits better than score " + c.key + ".", 0},
                        {"true", "Score " + c.key + " (" + c.text + ") is the single best-fitting level.", 1}};
    const OrnRenderQuestion rq = renderOf(level);
    std::vector<uint32_t> tokens;
    std::vector<float> state;
    if (!stateForText(rt, renderPrompt(stateText, &rq), s.ctx, tokens, state, error)) return false;
    promptTokens += tokens.size();
    pq.rubricQuestions.push_back(std::move(level));
    pq.rubricStates.push_back(std::move(state));
  }
  // The direct reading of the whole question; any failure only drops it.
  std::vector<uint32_t> forwardIds(n), reversedIds(n);
  for (size_t i = 0; i < n; ++i) {
    if (!singleToken(rt, labelOf(q, pq.mode, i, i), forwardIds[i])) return true;
  }
  const OrnRenderQuestion forward = renderOf(q);
  OrnRenderQuestion reversed = forward;
  for (size_t j = 0; j < n; ++j) {
    reversed.options[j] = forward.options[n - 1 - j];
    reversedIds[j] = pq.mode == OrnLogitMode::NumericScore ? forwardIds[n - 1 - j] : forwardIds[j];
  }
  std::vector<uint32_t> ft, rt2;
  std::vector<float> f, r;
  std::string ignored;
  if (!logitsForText(rt, renderLogitPrompt(stateText, forward, pq.mode), s.ctx, forwardIds, &ft, f, ignored)) return true;
  if (!logitsForText(rt, renderLogitPrompt(stateText, reversed, pq.mode), s.ctx, reversedIds, &rt2, r, ignored)) {
    return true;
  }
  promptTokens += ft.size() + rt2.size();
  double mf = 0, mr = 0;
  for (size_t i = 0; i < n; ++i) mf += f[i], mr += r[i];
  mf /= static_cast<double>(n);
  mr /= static_cast<double>(n);
  std::vector<float> d(n);
  for (size_t i = 0; i < n; ++i) {
    d[i] = static_cast<float>(((f[i] - mf) + (r[n - 1 - i] - mr)) * 0.5);
  }
  softmaxInPlace(d, pq.directProbs);
  return true;
}

std::vector<double> softmax64(const std::vector<double>& x) {
  const double m = *std::max_element(x.begin(), x.end());
  std::vector<double> p(x.size());
  double sum = 0;
  for (size_t i = 0; i < x.size(); ++i) sum += (p[i] = std::exp(x[i] - m));
  for (double& v : p) v /= sum;
  return p;
}

bool scoreRubric(OrnServer& s, ParsedQuestion& pq, OrnFieldResult& result, uint64_t& promptTokens, uint64_t& cached,
                 std::string& error) {
  const size_t n = pq.question.candidates.size();
  std::vector<float> z(n);
  for (size_t k = 0; k < n; ++k) {
    OrnFieldResult level;
    if (!scoreQuestion(*s.runtime, *s.pack, pq.rubricStates[k], pq.rubricQuestions[k], s.ctx, level, promptTokens,
                       cached, error)) {
      return false;
    }
    double p = level.probs.size() >= 2 ? level.probs[1] : 0.5;
    p = std::clamp(p, 0.000001, 0.999999);
    z[k] = static_cast<float>(std::log(p / (1 - p)));
  }
  const std::vector<double> q = rubricPeak(z, inverseTemperature(s.logitTemp));
  if (pq.directProbs.size() == n) {
    std::vector<float> mixed(n);
    for (size_t h = 0; h < n; ++h) {
      mixed[h] = static_cast<float>(0.5 * std::log(std::max(q[h], 0.000001)) +
                                    0.5 * std::log(std::max(pq.directProbs[h], 0.000001)));
    }
    softmaxInPlace(mixed, result.probs);
  } else {
    result.probs = q;
  }
  return true;
}

}  // namespace

std::vector<double> rubricPeak(const std::vector<float>& z, double t) {
  const size_t n = z.size();
  std::vector<double> scaled(n);
  for (size_t k = 0; k < n; ++k) scaled[k] = t * static_cast<double>(z[k]);
  const std::vector<double> p = softmax64(scaled);
  auto gaussian = [&](double c, double k) {
    std::vector<double> g(n);
    for (size_t h = 0; h < n; ++h) g[h] = -(static_cast<double>(h) - c) * (static_cast<double>(h) - c) * k;
    return softmax64(g);
  };
  double best = 0, bestCe = INFINITY;
  for (int a = 0; a <= 200; ++a) {
    const double c = static_cast<double>(n - 1) * a / 200.0;
    const std::vector<double> g = gaussian(c, 0.6172839506172839);
    double ce = 0;
    for (size_t h = 0; h < n; ++h) ce -= p[h] * std::log(std::max(g[h], 0.000000000001));
    if (ce < bestCe) bestCe = ce, best = c;
  }
  return gaussian(best, 1.0204081632653064);
}

bool scoreQuestion(OrnRuntime& rt, const OrnPack& pack, const std::vector<float>& state, const OrnQuestion& q,
                   uint32_t ctx, OrnFieldResult& result, uint64_t& promptTokens, uint64_t& cachedCandidates,
                   std::string& error) {
  std::vector<float> qe, ce, cstate;
  towerEmbed(pack.phi, state.data(), qe);
  const double g = std::exp(static_cast<double>(pack.logTau));
  result.probs.clear();
  result.logits.assign(q.candidates.size(), 0.0f);
  std::vector<uint32_t> tokens;
  for (size_t i = 0; i < q.candidates.size(); ++i) {
    const uint64_t hits = rt.tapCache.hits;
    if (!stateForText(rt, renderDescriptor(q.candidates[i].key, q.candidates[i].text), ctx, tokens, cstate, error)) {
      return false;
    }
    if (rt.tapCache.hits > hits) ++cachedCandidates;
    promptTokens += tokens.size();
    towerEmbed(pack.psi, cstate.data(), ce);
    double dot = 0;
    for (uint32_t j = 0; j < pack.phi.out; ++j) dot += static_cast<double>(qe[j]) * static_cast<double>(ce[j]);
    result.logits[i] = static_cast<float>(g * dot);
  }
  softmaxInPlace(result.logits, result.probs);

  const OrnFastHead* head = nullptr;
  const OrnRoute* route = nullptr;
  if (!q.fast_head.empty()) {
    auto h = pack.headIndex.find(q.fast_head);
    if (h == pack.headIndex.end()) {
      error = "question " + q.key + " names unknown fast head " + q.fast_head;
      return false;
    }
    head = &pack.heads[h->second];
    auto r = pack.routes.find(q.fast_head);
    if (r == pack.routes.end()) return true;
    route = &r->second;
  } else {
    const std::string& name = !q.schema.empty() ? q.schema : q.key;
    if (name.empty()) return true;
    auto r = pack.routes.find(name);
    if (r == pack.routes.end()) return true;
    route = &r->second;
    auto h = pack.headIndex.find(route->head);
    if (h == pack.headIndex.end()) return true;
    head = &pack.heads[h->second];
  }
  const double w = static_cast<double>(route->blend);
  if (!(w > 0)) return true;
  std::vector<float> logits;
  std::vector<double> h;
  fastHeadProbs(*head, state.data(), pack.width, logits, h);
  std::vector<std::pair<size_t, size_t>> matches;  // candidate, label
  for (size_t i = 0; i < q.candidates.size(); ++i) {
    for (size_t l = 0; l < head->labels.size(); ++l) {
      if (head->labels[l] == q.candidates[i].key) {
        matches.emplace_back(i, l);
        break;
      }
    }
  }
  if (matches.empty()) return true;
  double sum = 0;
  for (auto [i, l] : matches) sum += h[l];
  if (!(sum > 0)) return true;
  for (auto [i, l] : matches) result.probs[i] = (h[l] / sum) * w + (1 - w) * result.probs[i];
  double total = 0;
  for (double p : result.probs) total += p;
  if (total > 0) {
    for (double& p : result.probs) p /= total;
  }
  result.fastHead = head->name;
  result.blend = w;
  return true;
}

json::object answerJson(const OrnQuestion& q, const OrnFieldResult& r) {
  json::object a;
  json::object probabilities;
  for (size_t i = 0; i < q.candidates.size() && i < r.probs.size(); ++i) probabilities[q.candidates[i].key] = r.probs[i];
  double confidence = 0;
  size_t best = 0;
  for (size_t i = 0; i < r.probs.size(); ++i) {
    confidence = std::max(confidence, r.probs[i]);
    if (r.probs[i] > r.probs[best]) best = i;
  }
  if (q.type == "bool" || q.type == "noul") {
    double p = 0;
    for (size_t i = 0; i < q.candidates.size() && i < r.probs.size(); ++i) {
      if (q.candidates[i].key == "true") {
        p = r.probs[i];
        break;
      }
    }
    a["type"] = q.type;
    a["noul"] = p;
    a["value"] = p >= 0.5;
    a["probability"] = p;
    a["confidence"] = std::max(p, 1 - p);
  } else if (q.type == "choice") {
    a["type"] = "choice";
    const std::string key = q.candidates.empty() ? std::string() : q.candidates[best].key;
    a["value"] = key;
    a["choice"] = key;
    a["confidence"] = confidence;
  } else {
    double e = 0;
    for (size_t i = 0; i < q.candidates.size() && i < r.probs.size(); ++i) e += r.probs[i] * q.candidates[i].value;
    a["type"] = "score";
    a["value"] = e;
    a["score"] = e;
    a["confidence"] = confidence;
  }
  a["probabilities"] = std::move(probabilities);
  return a;
}

bool handlePrimovane(OrnServer& s, const json::object& request, json::object& response, std::string& error) {
  OrnRuntime& rt = *s.runtime;
  const OrnPack& pack = *s.pack;
  const json::value* stateValue = request.if_contains("state");
  std::string stateText;
  if (stateValue != nullptr && stateValue->is_string()) {
    if (!utf8Of(stateValue, stateText)) {
      error = "state must be a string, object or array";
      return false;
    }
  } else if (stateValue != nullptr && (stateValue->is_object() || stateValue->is_array())) {
    stateText = structuredLogitStateText(*stateValue);
  } else {
    error = "state must be a string, object or array";
    return false;
  }
  if (stateText.empty()) {
    error = "state must not be empty";
    return false;
  }
  const json::value* questions = request.if_contains("questions");
  if (questions == nullptr || !questions->is_object() || questions->get_object().empty()) {
    error = "questions must be an object naming at least one question";
    return false;
  }
  if (questions->get_object().size() > 256) {
    error = "questions names over 256 questions";
    return false;
  }
  const RequestMeter meter(rt);
  uint64_t promptTokens = 0, cached = 0;

  std::vector<ParsedQuestion> parsed;
  for (const auto& kv : questions->get_object()) {
    ParsedQuestion pq;
    if (!parseQuestion(std::string(kv.key()), kv.value(), pq.question, error)) return false;
    const OrnQuestion& q = pq.question;
    const size_t n = q.candidates.size();
    const bool digits = digitKeyed(q);
    const bool yesNo = q.type == "bool" || q.type == "noul";
    const bool score = q.type == "score";
    const bool routed = !q.fast_head.empty() || (!q.schema.empty() && pack.routes.count(q.schema)) ||
                        (!q.key.empty() && pack.routes.count(q.key));
    size_t described = 0;
    for (const auto& c : q.candidates) {
      if (!c.text.empty() && c.text != c.key && c.text.size() > 7) ++described;
    }
    pq.viaRubric = s.ovrScore && !s.lmLogits && (digits || score) && pack.boolTrained && !routed && n >= 3 && n <= 7 &&
                   described >= 2;
    pq.viaLogits = !pq.viaRubric && n >= 2 && n <= 26 &&
                   (s.lmLogits || (s.lmChoice && (q.type == "choice" || score) && !routed));
    pq.mode = yesNo ? OrnLogitMode::YesNo : digits ? OrnLogitMode::NumericScore : OrnLogitMode::OptionLetter;
    pq.nullCalibrate = s.lmCalibrate && !digits && !yesNo && !score;
    pq.permuteCalibrate = s.lmCalibrate && (digits || score);
    parsed.push_back(std::move(pq));
  }
  std::stable_partition(parsed.begin(), parsed.end(), [](const ParsedQuestion& p) { return p.viaLogits; });

  for (auto& pq : parsed) {
    bool embed = !pq.viaLogits && !pq.viaRubric;
    if (pq.viaLogits) {
      const LogitRead read = readOptionLogits(s, stateText, pq, promptTokens, error);
      if (read == LogitRead::failed) return false;
      if (read == LogitRead::fallBack) embed = true;
    } else if (pq.viaRubric) {
      if (!readRubric(s, stateText, pq, promptTokens, error)) return false;
    }
    if (embed) {
      const OrnRenderQuestion rq = renderOf(pq.question);
      std::vector<uint32_t> tokens;
      if (!stateForText(rt, renderPrompt(stateText, &rq), s.ctx, tokens, pq.state, error)) return false;
      promptTokens += tokens.size();
    }
  }

  json::object answers;
  json::array blended;
  const std::vector<float>* headState = nullptr;
  for (auto& pq : parsed) {
    OrnFieldResult result;
    if (pq.viaRubric) {
      if (!scoreRubric(s, pq, result, promptTokens, cached, error)) return false;
      if (headState == nullptr && !pq.rubricStates.empty()) headState = &pq.rubricStates[0];
    } else if (pq.hasLogits) {
      if (!scoreOptionLogits(s, pq, error)) return false;
      result = pq.result;
    } else {
      if (!scoreQuestion(rt, pack, pq.state, pq.question, s.ctx, result, promptTokens, cached, error)) return false;
      if (!result.fastHead.empty()) {
        blended.push_back(
            json::object{{"question", pq.question.key}, {"fast_head", result.fastHead}, {"blend", result.blend}});
      }
      if (headState == nullptr && !pq.state.empty()) headState = &pq.state;
    }
    answers[pq.question.key] = answerJson(pq.question, result);
  }

  json::object reply;
  if (jsonFlag(request.if_contains("include_fast_heads"))) {
    std::vector<float> bare;
    if (headState == nullptr) {
      std::vector<uint32_t> tokens;
      if (!stateForText(rt, renderPrompt(stateText, nullptr), s.ctx, tokens, bare, error)) return false;
      promptTokens += tokens.size();
      headState = &bare;
    }
    std::vector<std::vector<double>> probs(pack.heads.size());
    std::vector<float> logits;
    for (size_t h = 0; h < pack.heads.size(); ++h) fastHeadProbs(pack.heads[h], headState->data(), pack.width, logits, probs[h]);
    reply["fast_heads"] = fastHeadJson(pack, probs);
  }
  reply["id"] = newId("pmv1");
  reply["object"] = "primovane.decision";
  reply["model"] = s.model;
  reply["bool_trained"] = pack.boolTrained;
  if (pack.gateOrthogonalV5Verified) reply["gate_orthogonal_v5_verified"] = true;
  reply["answers"] = std::move(answers);
  if (!blended.empty()) reply["blended"] = std::move(blended);
  reply["usage"] = meter.usage(rt, promptTokens, cached);
  response = std::move(reply);
  return true;
}

}  // namespace qx11::orn
