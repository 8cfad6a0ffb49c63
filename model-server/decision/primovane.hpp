// The "primovane" operation: a batch of closed decision questions about one state, each
// scored on one of three paths: tower embeddings of the state and option prompts (with an
// optional fast-head blend), the reader's next-token logits of the option labels, or, for
// described score levels, one yes/no question per level fitted to a single peak.
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <vector>

#include "model-server/decision/hidden_state.hpp"
#include "model-server/decision/prompt.hpp"
#include "model-server/heads/head_pack.hpp"

namespace qx11::orn {

struct OrnServer;

struct OrnFieldResult {
  std::vector<double> probs;
  std::vector<float> logits;
  std::string fastHead;
  double blend = 0;
};

bool scoreQuestion(OrnRuntime& runtime, const OrnPack& pack, const std::vector<float>& state, const OrnQuestion& q,
                   uint32_t ctx, OrnFieldResult& result, uint64_t& promptTokens, uint64_t& cachedCandidates,
                   std::string& error);
boost::json::object answerJson(const OrnQuestion& q, const OrnFieldResult& result);

// The peak fit of the rubric path: level log-odds z (one per level) and the inverse
// temperature t give the fitted distribution over the levels.
std::vector<double> rubricPeak(const std::vector<float>& z, double t);

}  // namespace qx11::orn
