#include "model-server/engine/geometry_profile.hpp"

#include "model-server/engine/pack.hpp"

namespace qx11 {

GeometryProfile GeometryProfile::production() {
  GeometryProfile p;
  p.name = "corvantis-1.1";
  p.layers = 42;
  p.hidden = 2048;
  p.inter = 6144;
  p.qHeads = 16;
  p.kvHeads = 2;
  p.headDim = 128;
  p.vocab = 130560;
  p.ctx = 4096;
  p.blockRows = 512;
  p.serverTaps = {14, 21, 28, 35, 42};
  return p;
}

GeometryProfile GeometryProfile::tiny() {
  GeometryProfile p;
  p.name = "tiny";
  p.layers = 6;
  p.hidden = 128;
  p.inter = 256;
  p.qHeads = 2;
  p.kvHeads = 1;
  p.headDim = 64;
  p.vocab = 512;
  p.ctx = 256;
  p.blockRows = 32;
  p.serverTaps = {2, 4, 6};
  return p;
}

std::optional<GeometryProfile> GeometryProfile::named(const std::string& name) {
  if (name == "corvantis-1.1" || name == "production") return production();
  if (name == "tiny") return tiny();
  return std::nullopt;
}

std::optional<std::string> GeometryProfile::sessionRefusal(const Qx11Geometry& g, uint32_t maxSeq) const {
  if (g.modelType != "llama" || g.layers != layers || g.kvHeads != kvHeads || g.headDim != headDim) {
    return "pack topology does not match Corvantis 1.1 geometry";
  }
  if (uint64_t{g.qHeads} * g.headDim != g.hidden) return "qHeads*headDim must equal hidden in this lane build";
  if (maxSeq == 0 || g.hidden != hidden || g.inter != inter || g.vocab != vocab) {
    return "unsupported geometry for this lane build";
  }
  return std::nullopt;
}

}  // namespace qx11
