// The small networks of a head pack run on a state vector: the two embedding towers and
// the fast classifier heads, plus the softmax they share. Single-precision products
// through BLAS; every sum that decides a normalisation is carried in double.
//
// A numeric impossibility (a collapsed tower output, a softmax sum that is not finite)
// throws OrnNumericError: the request in hand fails with that sentence and the server
// keeps serving.
//
//   std::vector<float> u;
//   towerEmbed(pack.phi, state.data(), u);
//   std::vector<double> p;
//   fastHeadProbs(pack.heads[0], state.data(), pack.width, logits, p);
#pragma once

#include <boost/json/object.hpp>

#include <stdexcept>
#include <vector>

#include "model-server/heads/head_pack.hpp"

namespace qx11::orn {

class OrnNumericError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void towerEmbed(const OrnTower& tower, const float* input, std::vector<float>& out);
void softmaxInPlace(const std::vector<float>& scores, std::vector<double>& probabilities);
void fastHeadProbs(const OrnFastHead& head, const float* state, uint32_t dim, std::vector<float>& logits,
                   std::vector<double>& probabilities);
boost::json::object fastHeadJson(const OrnPack& pack, const std::vector<std::vector<double>>& probabilities);

}  // namespace qx11::orn
