// Token sampler: top-p (nucleus) selection on the untempered probabilities, then a
// Gumbel-max draw whose noise is keyed by (seed, position, token), so one seed,
// position and logit row always yield the same token. Up to 16 rows at once, an
// optional second-best ("rank-1") token per row, and a brake word per row that marks a
// logit row that was not finite. The step and the wide prefill use it when attached;
// otherwise they pick the argmax.
//
//   Qx21Sampler s;
//   qx21SamplerInit(s, &device, vocab, 1, {0.8f, 0.95f, 42});
//   qx21EncSample(s, {logits, vocab * 4}, 1, 1, position, {&token, 4}, {&brake, 4});
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qx11 {

class CpuDevice;

struct Qx21Sampling {
  float temperature = 0;
  float topP = 1;
  uint64_t seed = 0;
};

struct Qx21Sampler {
  Qx21Sampling sampling;
  uint32_t vocab = 0;
  uint32_t rows = 0;
  bool ready = false;
};

// A region of a buffer: the encoders check offsets and lengths as the GPU would.
struct Qx21Region {
  void* data = nullptr;
  size_t bytes = 0;
  size_t offset = 0;
};

// Failures throw Qx11Error with prefix "qx21-sample".
void qx21SamplerInit(Qx21Sampler& sampler, CpuDevice* device, uint32_t vocab, uint32_t rows, Qx21Sampling sampling);
void qx21SamplerFree(Qx21Sampler& sampler);
std::vector<std::pair<std::string, std::string>> qx21Describe(const Qx21Sampling& sampling);

void qx21EncSample(const Qx21Sampler& s, Qx21Region logits, uint32_t rowsPresent, uint32_t rowsToSample,
                   uint32_t firstPosition, Qx21Region out, Qx21Region brake);
void qx21EncSampleTree(const Qx21Sampler& s, Qx21Region logits, uint32_t rowsPresent, uint32_t rowsToSample,
                       uint32_t firstPosition, Qx21Region nodePositions, Qx21Region out, Qx21Region rank1,
                       Qx21Region brake);
// argOffsets: the two indirect dispatch records (3 u32 each) in args.
void qx21EncSampleIndirect(const Qx21Sampler& s, Qx21Region logits, uint32_t rowsPresent, uint32_t rowsToSample,
                           uint32_t firstPosition, Qx21Region out, Qx21Region args, size_t firstArg, size_t secondArg,
                           Qx21Region rank1, Qx21Region brake);

// The keyed noise in (0, 1): the same for the same (seed, position, token).
double qx21KeyedUniform(uint64_t seed, uint32_t position, uint32_t token);

}  // namespace qx11
