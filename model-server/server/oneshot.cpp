#include "model-server/server/oneshot.hpp"

#include "model-server/heads/head_pack.hpp"

namespace qx11::orn {

int runProbe(const ServerOptions&) { throw OrnFatal("--probe-json is not available in this build"); }

int runImagine(const ServerOptions&, OrnRuntime&) { throw OrnFatal("--imagine is not available in this build"); }

bool captureRun(OrnRuntime&, const std::string&, const std::string&, uint32_t, std::string& error) {
  error = "capture runs are not available in this build";
  return false;
}

}  // namespace qx11::orn
