#include "model-server/engine/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "model-server/engine/bf16.hpp"
#include "model-server/engine/qx11_error.hpp"

namespace qx11 {
namespace {

[[noreturn]] void die(const std::string& m) { qx11Fail("qx21-sample", m); }

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool regionHolds(const Qx21Region& r, uint32_t rows) {
  return r.offset % 4 == 0 && r.bytes >= r.offset + size_t{4} * rows;
}

uint32_t* words(const Qx21Region& r) { return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(r.data) + r.offset); }

// One row: top-p on untempered probabilities, then keyed Gumbel-max over the nucleus.
void sampleRow(const Qx21Sampler& s, const float* logits, uint32_t position, uint32_t& best, uint32_t& second,
               uint32_t& brake) {
  const uint32_t V = s.vocab;
  best = second = 0;
  for (uint32_t i = 0; i < V; ++i) {
    if (!std::isfinite(logits[i])) {
      brake = 1;
      return;
    }
  }
  brake = 0;
  const float maxLogit = *std::max_element(logits, logits + V);
  std::vector<uint32_t> order(V);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return logits[a] > logits[b]; });
  double total = 0;
  for (uint32_t i = 0; i < V; ++i) total += std::exp(double(logits[i]) - maxLogit);
  // Keep the most probable tokens until their mass reaches topP (at least one).
  size_t keep = 0;
  double mass = 0;
  while (keep < V) {
    mass += std::exp(double(logits[order[keep]]) - maxLogit) / total;
    ++keep;
    if (mass >= double(s.sampling.topP)) break;
  }
  const double invT = 1.0 / double(s.sampling.temperature);
  double top = -INFINITY, runner = -INFINITY;
  for (size_t k = 0; k < keep; ++k) {
    const uint32_t t = order[k];
    const double u = qx21KeyedUniform(s.sampling.seed, position, t);
    const double score = double(logits[t]) * invT - std::log(-std::log(u));
    if (score > top) {
      runner = top;
      second = best;
      top = score;
      best = t;
    } else if (score > runner) {
      runner = score;
      second = t;
    }
  }
  if (keep == 1) second = best;
}

void encode(const Qx21Sampler& s, const Qx21Region& logits, uint32_t rowsPresent, uint32_t rowsToSample,
            uint32_t firstPosition, const Qx21Region* nodes, const Qx21Region& out, const Qx21Region* rank1,
            const Qx21Region* brake) {
  if (rowsToSample == 0 || rowsToSample > rowsPresent || rowsToSample > s.rows || !s.ready) {
    die("sampler uninitialized or bad row geometry");
  }
  if (brake && brake->data && !regionHolds(*brake, rowsToSample)) die("brake buffer outside its range");
  const bool haveNodes = nodes && nodes->data, haveRank1 = rank1 && rank1->data;
  if (haveNodes && haveRank1) die("SPEC-23 C: node positions and rank-1 output are separate specializations");
  if ((haveNodes && !regionHolds(*nodes, rowsToSample)) || (haveRank1 && !regionHolds(*rank1, rowsToSample))) {
    die("SPEC-23 C depth or rank-1 buffer outside its range");
  }
  if (!out.data || !regionHolds(out, rowsToSample) ||
      logits.bytes < logits.offset + size_t{4} * s.vocab * rowsPresent) {
    die("sampler uninitialized or bad row geometry");
  }
  const float* rows = reinterpret_cast<const float*>(static_cast<const uint8_t*>(logits.data) + logits.offset);
  for (uint32_t r = 0; r < rowsToSample; ++r) {
    const uint32_t position = haveNodes ? words(*nodes)[r] : firstPosition + r;
    uint32_t best, second, stop;
    sampleRow(s, rows + size_t{r} * s.vocab, position, best, second, stop);
    words(out)[r] = best;
    if (haveRank1) words(*rank1)[r] = second;
    if (brake && brake->data) words(*brake)[r] = stop;
  }
}

}  // namespace

double qx21KeyedUniform(uint64_t seed, uint32_t position, uint32_t token) {
  const uint64_t h = mix(mix(seed ^ 0x51ED27A3C0FFEE11ull) ^ (uint64_t{position} << 32 | token));
  // 53 random bits, centred so the value is never 0 or 1.
  return (static_cast<double>(h >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

void qx21SamplerInit(Qx21Sampler& s, CpuDevice*, uint32_t vocab, uint32_t rows, Qx21Sampling sampling) {
  const uint32_t bits = f32Bits(sampling.temperature);
  if (bits < 1 || bits > 0x7f7fffffu) die("temperature must be finite and > 0");
  if (!(sampling.topP > 0.0f && sampling.topP <= 1.0f)) die("top_p must be in (0, 1]");
  if (vocab == 0 || rows < 1 || rows > 16) die("vocab and 1..16 rows required");
  s.sampling = sampling;
  s.vocab = vocab;
  s.rows = rows;
  s.ready = true;
}

void qx21SamplerFree(Qx21Sampler& s) { s = Qx21Sampler(); }

std::vector<std::pair<std::string, std::string>> qx21Describe(const Qx21Sampling& p) {
  if (!(p.temperature > 0)) return {{"decoding", "greedy"}};
  return {{"decoding", "sampled"},
          {"temperature", std::to_string(p.temperature)},
          {"top_p", std::to_string(p.topP)},
          {"min_p", "0"},
          {"top_k", "0"},
          {"seed", std::to_string(p.seed)},
          {"rule", "SPEC-21: mlx_lm top-p on untempered probabilities, keyed Gumbel-max (seed, position, token)"}};
}

void qx21EncSample(const Qx21Sampler& s, Qx21Region logits, uint32_t rowsPresent, uint32_t rowsToSample,
                   uint32_t firstPosition, Qx21Region out, Qx21Region brake) {
  encode(s, logits, rowsPresent, rowsToSample, firstPosition, nullptr, out, nullptr, &brake);
}

void qx21EncSampleTree(const Qx21Sampler& s, Qx21Region logits, uint32_t rowsPresent, uint32_t rowsToSample,
                       uint32_t firstPosition, Qx21Region nodePositions, Qx21Region out, Qx21Region rank1,
                       Qx21Region brake) {
  encode(s, logits, rowsPresent, rowsToSample, firstPosition, &nodePositions, out, &rank1, &brake);
}

void qx21EncSampleIndirect(const Qx21Sampler& s, Qx21Region logits, uint32_t rowsPresent, uint32_t rowsToSample,
                           uint32_t firstPosition, Qx21Region out, Qx21Region args, size_t firstArg, size_t secondArg,
                           Qx21Region rank1, Qx21Region brake) {
  if (!args.data) die("indirect sampling needs an argument buffer");
  if (firstArg % 4 || secondArg % 4 || args.bytes < firstArg + 12 || args.bytes < secondArg + 12) {
    die("indirect argument offsets outside the argument buffer");
  }
  encode(s, logits, rowsPresent, rowsToSample, firstPosition, nullptr, out, &rank1, &brake);
}

}  // namespace qx11
