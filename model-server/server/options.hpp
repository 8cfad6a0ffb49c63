// qx11-orn's command line: the options with their defaults, the checks that fire while
// parsing (in argument order) and the checks that run after the parent watch is set up.
//
//   ServerOptions o;
//   std::string error;
//   if (!parseServerOptions(args, o, error)) die(error);
//   startParentWatch(o.parentPid);
//   if (!checkServerOptions(o, error)) die(error);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx11::orn {

struct ServerOptions {
  std::string modelDir;
  std::string headDir;
  std::string lane = "bf16";
  uint64_t ctx = 4096;
  uint64_t blockRows = 512;
  uint64_t cacheEntries = 512;
  uint64_t port = 8129;
  std::string host = "127.0.0.1";
  bool stdio = false;
  int parentPid = 0;
  bool lmLogits = false, lmChoice = true, lmCalibrate = true, ovrScore = true;
  float logitTemp = 1.0f;
  std::string captureJsonl, outPrefix, probeJson;
  bool imagine = false;
  std::string prompt, out;
  bool seedGiven = false;
  uint64_t seed = 0;
  uint32_t n = 1;
  double temperature = 0.85;
  std::string instantCodecDir, instantPackDir;
  // The accepted reader geometry: "corvantis-1.1" in production; "tiny" serves the
  // generated test model.
  std::string geometryProfile = "corvantis-1.1";
  bool help = false;
};

// Step one: reads every argument; fails at once on a missing value, an unknown argument
// and the value checks of --parent-pid, --seed, --n and --temperature.
bool parseServerOptions(const std::vector<std::string>& args, ServerOptions& options, std::string& error);
// Step two: lane, ctx, block rows, port, the capture pair, the image mode's prompt and
// output (a bf16 lane becomes q4 there) and the head directory needed for serving.
bool checkServerOptions(ServerOptions& options, std::string& error);

// Decimal digits after optional leading blanks, anything after them ignored; 0 without
// a leading digit. Saturates instead of wrapping.
uint64_t leadingUnsigned(const std::string& text);

extern const char* const kServerUsage;

}  // namespace qx11::orn
