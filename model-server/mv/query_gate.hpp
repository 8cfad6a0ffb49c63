// The small trained parts of the multi-vector head that the head pack copies out of its
// weights file: the query gate's 257 parameters and the auxiliary b projection.
#pragma once

#include <cstdint>
#include <vector>

namespace qx11_mv {

struct Qx11QueryGate {
  float params[257] = {};
  bool loaded = false;
};

struct Qx11BauxBridge {
  uint32_t inDim = 0;
  uint32_t outDim = 64;
  std::vector<float> weights;  // outDim rows of inDim
};

}  // namespace qx11_mv
