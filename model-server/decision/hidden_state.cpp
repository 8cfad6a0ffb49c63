#include "model-server/decision/hidden_state.hpp"

#include <cmath>
#include <cstring>

#include "model-server/decision/prompt.hpp"
#include "model-server/engine/qx11_error.hpp"

namespace qx11::orn {

std::string TapCache::keyOf(const std::vector<uint32_t>& tokens) {
  return std::string(reinterpret_cast<const char*>(tokens.data()), tokens.size() * sizeof(uint32_t));
}

bool TapCache::get(const std::vector<uint32_t>& tokens, std::vector<float>& state) {
  auto it = index_.find(keyOf(tokens));
  if (it == index_.end()) {
    ++misses;
    return false;
  }
  entries_.splice(entries_.begin(), entries_, it->second);
  state = it->second->state;
  ++hits;
  return true;
}

void TapCache::put(const std::vector<uint32_t>& tokens, const std::vector<float>& state) {
  if (capacity == 0) return;
  const std::string key = keyOf(tokens);
  auto it = index_.find(key);
  if (it != index_.end()) {
    entries_.splice(entries_.begin(), entries_, it->second);
    it->second->state = state;
    return;
  }
  entries_.push_front({tokens, state});
  index_[key] = entries_.begin();
  while (index_.size() > capacity) {
    index_.erase(keyOf(entries_.back().tokens));
    entries_.pop_back();
  }
}

bool stateFromTaps(const uint16_t* values, uint32_t T, uint32_t H, float eps, std::vector<float>& out,
                   std::string& error) {
  out.assign(size_t{T} * H, 0.0f);
  std::vector<float> row(H);
  for (uint32_t t = 0; t < T; ++t) {
    double s = 0;
    for (uint32_t i = 0; i < H; ++i) {
      const uint16_t bits = values[size_t{t} * H + i];
      if ((bits & 0x7F80) == 0x7F80) {
        error = "non-finite tap value";
        return false;
      }
      const uint32_t wide = uint32_t{bits} << 16;
      std::memcpy(&row[i], &wide, 4);
      s += static_cast<double>(row[i]) * static_cast<double>(row[i]);
    }
    const float r = static_cast<float>(1.0 / std::sqrt(s / H + static_cast<double>(eps)));
    for (uint32_t i = 0; i < H; ++i) out[size_t{t} * H + i] = row[i] * r;
  }
  return true;
}

namespace {

bool prepare(OrnRuntime& rt, const std::string& prompt, uint32_t limit, std::vector<uint32_t>& ids,
             std::vector<uint32_t>* tokensOut, std::string& error) {
  if (!validUtf8(prompt, error)) return false;
  try {
    ids = rt.tokenizer.encode(prompt, true);
  } catch (const Qx11Error& e) {
    error = e.message();
    return false;
  }
  if (tokensOut != nullptr) *tokensOut = ids;
  if (ids.empty()) {
    error = "rendered prompt tokenized to nothing";
    return false;
  }
  if (ids.size() > limit) {
    error = "prompt holds " + std::to_string(ids.size()) + " tokens, above the context limit " + std::to_string(limit);
    return false;
  }
  return true;
}

bool prefill(OrnRuntime& rt, const std::vector<uint32_t>& ids, std::string& error) {
  const size_t count = ids.size();
  size_t p = 0;
  while (p < count - 1 && p < rt.prefixTokens.size() && rt.prefixTokens[p] == ids[p]) ++p;
  if (count > rt.engine.ctx) {
    error = "prompt holds " + std::to_string(count) + " tokens, above the engine context " + std::to_string(rt.engine.ctx);
    rt.prefixTokens.clear();
    return false;
  }
  rt.engine.session.position = static_cast<uint32_t>(p);
  try {
    std::vector<uint32_t> suffix(ids.begin() + static_cast<ptrdiff_t>(p), ids.end());
    qx11PrefillWide(rt.engine.prefill, rt.engine.step, suffix, true);
  } catch (const Qx11Error& e) {
    rt.prefixTokens.clear();
    error = e.what();
    return false;
  }
  if (rt.engine.session.position != count) {
    rt.prefixTokens.clear();
    error = "prefill did not complete the prompt";
    return false;
  }
  rt.prefixTokens = ids;
  rt.gpuSeconds += rt.engine.prefill.gpuSeconds;
  rt.prefilledTokens += count - p;
  return true;
}

const uint16_t* tapsAt(const OrnRuntime& rt, size_t position) {
  return rt.engine.step.tapHistory.as<uint16_t>() + position * rt.tapCount * rt.hidden;
}

}  // namespace

bool stateForText(OrnRuntime& rt, const std::string& prompt, uint32_t limit, std::vector<uint32_t>& tokens,
                  std::vector<float>& state, std::string& error) {
  std::vector<uint32_t> ids;
  if (!prepare(rt, prompt, limit, ids, &tokens, error)) return false;
  if (rt.tapCache.get(ids, state)) return true;
  if (!prefill(rt, ids, error)) return false;
  if (!stateFromTaps(tapsAt(rt, ids.size() - 1), rt.tapCount, rt.hidden, rt.tapNormEps, state, error)) return false;
  rt.tapCache.put(ids, state);
  return true;
}

bool statesForAllTokens(OrnRuntime& rt, const std::string& prompt, uint32_t limit, std::vector<uint32_t>& tokens,
                        std::vector<float>& states, std::string& error) {
  std::vector<uint32_t> ids;
  if (!prepare(rt, prompt, limit, ids, &tokens, error)) return false;
  if (!prefill(rt, ids, error)) return false;
  states.assign(ids.size() * rt.width, 0.0f);
  std::vector<float> row;
  for (size_t j = 0; j < ids.size(); ++j) {
    if (!stateFromTaps(tapsAt(rt, j), rt.tapCount, rt.hidden, rt.tapNormEps, row, error)) return false;
    std::memcpy(states.data() + j * rt.width, row.data(), row.size() * sizeof(float));
  }
  return true;
}

bool logitsForText(OrnRuntime& rt, const std::string& prompt, uint32_t limit, const std::vector<uint32_t>& options,
                   std::vector<uint32_t>* tokens, std::vector<float>& logits, std::string& error) {
  if (!validUtf8(prompt, error)) return false;
  const uint32_t vocab = rt.engine.pack.geometry.vocab;
  for (uint32_t id : options) {
    if (id >= vocab) {
      error = "option token id outside vocabulary";
      return false;
    }
  }
  std::vector<uint32_t> ids;
  if (!prepare(rt, prompt, limit, ids, tokens, error)) return false;
  if (!prefill(rt, ids, error)) return false;
  const float* all = rt.engine.prefill.buffers.logits.as<float>();
  logits.clear();
  for (uint32_t id : options) {
    if (!std::isfinite(all[id])) {
      error = "non-finite option logit";
      return false;
    }
    logits.push_back(all[id]);
  }
  return true;
}

}  // namespace qx11::orn
