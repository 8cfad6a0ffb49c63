// The roads of qx11-orn that do not serve: the capture run, the one-shot tower probe and
// the one-shot image generation. Each returns the process's exit status or throws
// OrnFatal.
#pragma once

#include <cstdint>
#include <string>

#include "model-server/decision/hidden_state.hpp"
#include "model-server/server/options.hpp"

namespace qx11::orn {

int runProbe(const ServerOptions& options);
int runImagine(const ServerOptions& options, OrnRuntime& runtime);
bool captureRun(OrnRuntime& runtime, const std::string& input, const std::string& outPrefix, uint32_t ctx,
                std::string& error);

}  // namespace qx11::orn
