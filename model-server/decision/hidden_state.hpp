// The reader model's hidden states and next-token logits for a rendered prompt. The wide
// prefill writes every position's tap rows; a state is the concatenation of one
// position's tap rows, each normalised to unit root mean square. Three things keep
// repeated work off the engine: prefix reuse (the engine keeps the key/value rows of the
// last prompt), an LRU cache of final states by token sequence, and running totals that
// let replies report what a request cost.
//
//   std::vector<uint32_t> tokens;
//   std::vector<float> state;
//   if (!stateForText(rt, prompt, ctx, tokens, state, error)) return fail(error);
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "model-server/engine/cpu_device.hpp"
#include "model-server/engine/feature_engine.hpp"
#include "model-server/engine/tokenizer.hpp"

namespace qx11::orn {

class TapCache {
 public:
  struct Entry {
    std::vector<uint32_t> tokens;
    std::vector<float> state;
  };

  uint64_t capacity = 512;
  uint64_t hits = 0;
  uint64_t misses = 0;

  bool get(const std::vector<uint32_t>& tokens, std::vector<float>& state);
  void put(const std::vector<uint32_t>& tokens, const std::vector<float>& state);
  size_t size() const { return index_.size(); }

 private:
  static std::string keyOf(const std::vector<uint32_t>& tokens);
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

struct OrnRuntime {
  CpuDevice* device = nullptr;
  Qx11Tokenizer tokenizer;
  Qx11FeatureEngine engine;
  std::vector<uint32_t> taps;
  uint32_t hidden = 0, tapCount = 0, width = 0;
  uint64_t tapCacheCapacity = 512;
  TapCache tapCache;
  std::vector<uint32_t> prefixTokens;
  float tapNormEps = 1e-6f;
  uint64_t prefilledTokens = 0;
  double gpuSeconds = 0;
};

bool stateForText(OrnRuntime& rt, const std::string& prompt, uint32_t limit, std::vector<uint32_t>& tokens,
                  std::vector<float>& state, std::string& error);
bool statesForAllTokens(OrnRuntime& rt, const std::string& prompt, uint32_t limit, std::vector<uint32_t>& tokens,
                        std::vector<float>& states, std::string& error);
bool logitsForText(OrnRuntime& rt, const std::string& prompt, uint32_t limit, const std::vector<uint32_t>& options,
                   std::vector<uint32_t>* tokens, std::vector<float>& logits, std::string& error);
// False with "non-finite tap value" when a tap value is infinite or NaN.
bool stateFromTaps(const uint16_t* values, uint32_t T, uint32_t H, float eps, std::vector<float>& out,
                   std::string& error);

}  // namespace qx11::orn
