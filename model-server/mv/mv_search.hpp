// Multi-vector query side: token states to 64-dimensional unit vectors, the learned
// per-token query gate, and the three-stage late-interaction search of a bank (pooled
// shortlist, sign-word shortlist, int8 code MaxSim).
//
//   projectTokensTo64D(pack, states.data(), n, false, vectors, norms);
//   pack.queryGate.computeWeights(vectors.data(), norms.data(), n, 0, 0, 0, weights);
//   searchBank(bank, vectors.data(), weights.data(), n, 10, 5000, 1000, 0.38f, 2.5f, hits, &stats);
#pragma once

#include <cstdint>
#include <vector>

#include "model-server/mv/mv_bank.hpp"
#include "model-server/mv/query_gate.hpp"

namespace qx11::orn {
struct OrnPack;
}

namespace qx11_mv {

struct Qx11MvSearchHit {
  uint32_t index = 0;
  float score = 0;
};

struct Qx11MvSearchStats {
  double stage1Ms = 0, stage2Ms = 0, stage3Ms = 0, totalMs = 0;
  uint32_t stage1Kept = 0, stage2Kept = 0;
};

// Scales v to unit length (norm over doubles, narrowed to float); zero below 1e-12.
float unitNormalise(float* v, size_t n);
void computeGateWeights(const Qx11QueryGate& gate, const float* vectors, const float* norms, uint32_t n, float c0,
                        float c1, float c2, std::vector<float>& weights);
void bauxProject(const Qx11BauxBridge& bridge, const float* input, float* output);

void projectTokensTo64D(const qx11::orn::OrnPack& pack, const float* states, uint32_t n, bool useBridge,
                        std::vector<float>& vectors, std::vector<float>& norms);

uint64_t signWord(const float* v);
void codeRow(const float* v, int8_t* out);

void searchBank(const Qx11MvBank& bank, const float* vectors, const float* weights, uint32_t q, uint32_t topK,
                uint32_t n1, uint32_t n2, float theta, float beta, std::vector<Qx11MvSearchHit>& hits,
                Qx11MvSearchStats* stats);

}  // namespace qx11_mv
