// qx11-orn: loads the reader model and a head pack, then serves decision questions,
// embeddings and multi-vector search over loopback HTTP or JSON lines on stdio.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "model-server/engine/geometry_profile.hpp"
#include "model-server/engine/kernel_library.hpp"
#include "model-server/engine/qx11_error.hpp"
#include "model-server/server/oneshot.hpp"
#include "model-server/server/options.hpp"
#include "model-server/server/orn_server.hpp"
#include "model-server/server/parent_watch.hpp"
#include "model-server/server/transport.hpp"

namespace {

using namespace qx11;
using namespace qx11::orn;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "qx11-orn: %s\n", message.c_str());
  std::exit(1);
}

// Runs a step whose faults are fatal: OrnFatal through die, engine errors with their own
// prefix (qx11-feature:, qx11-tokenizer:, ...).
template <typename Fn>
auto fatalOnError(Fn&& fn) {
  try {
    return fn();
  } catch (const OrnFatal& e) {
    die(e.what());
  } catch (const Qx11Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(1);
  }
}

int run(int argc, char** argv) {
  char cwdBuf[1025];
  if (::getcwd(cwdBuf, sizeof cwdBuf) == nullptr) die("cannot determine the initial working directory");
  const std::string cwd = cwdBuf;
  const char* home = std::getenv("HOME");
  ServerOptions o;
  o.modelDir = std::string(home != nullptr && *home ? home : cwd) + "/Models/corvantis-current";
  ::signal(SIGPIPE, SIG_IGN);

  std::string error;
  if (!parseServerOptions(std::vector<std::string>(argv + 1, argv + argc), o, error)) die(error);
  if (o.help) {
    std::fputs(kServerUsage, stdout);
    return 0;
  }
  if (o.parentPid > 1) qx11StartParentWatcher(o.parentPid, "qx11-orn");
  if (!checkServerOptions(o, error)) die(error);
  auto profile = GeometryProfile::named(o.geometryProfile);
  if (!profile) die("--geometry-profile must be corvantis-1.1 or tiny");

  for (std::string* path : {&o.modelDir, &o.out, &o.instantCodecDir, &o.instantPackDir, &o.headDir, &o.captureJsonl,
                            &o.outPrefix, &o.probeJson}) {
    if (!path->empty()) *path = qx11ResolveCliPath(*path, cwd);
  }
  if (!o.probeJson.empty()) {
    if (o.headDir.empty()) die("--probe-json requires --head-dir");
    return fatalOnError([&] { return runProbe(o); });
  }
  if (std::string why = qx11EnterKernelRoot(o.modelDir); !why.empty()) die(why);

  static CpuDevice device;
  static OrnRuntime runtime;
  runtime.device = &device;
  const std::string base = qx11KernelsCacheBase();
  qx11KernelsPrefetch(base);
  const std::string readerFile =
      o.modelDir + (o.lane == "q8" ? "/text-q8.bin" : o.lane == "q4" ? "/text-q4.bin" : "/text.bin");
  fatalOnError([&] {
    runtime.tokenizer = qx11LoadTokenizer(o.modelDir + "/tokenizer.json", profile->vocab);
    qx11FeatureEngineInit(runtime.engine, &device, readerFile, profile->serverTaps, static_cast<uint32_t>(o.ctx),
                          static_cast<uint32_t>(o.blockRows), *profile);
    return 0;
  });
  const Qx11Geometry& g = runtime.engine.pack.geometry;
  if (runtime.tokenizer.vocabSize == 0 || runtime.tokenizer.vocabSize != g.vocab) {
    die("tokenizer vocabSize " + std::to_string(runtime.tokenizer.vocabSize) + " differs from pack vocab " +
        std::to_string(g.vocab));
  }
  runtime.taps = runtime.engine.taps;
  runtime.hidden = g.hidden;
  runtime.tapCount = static_cast<uint32_t>(runtime.taps.size());
  runtime.width = runtime.hidden * runtime.tapCount;
  std::string tapText;
  for (uint32_t t : runtime.taps) tapText += " " + std::to_string(t);
  std::fprintf(stderr, "qx11-orn: reader %s, %u layers, hidden %u, taps%s, width %u, lane %s\n", g.modelName.c_str(),
               g.layers, g.hidden, tapText.c_str(), runtime.width, o.lane.c_str());
  runtime.tapCacheCapacity = o.cacheEntries;
  runtime.tapCache.capacity = o.cacheEntries;
  qx11KernelsSave(base);

  if (o.imagine) return fatalOnError([&] { return runImagine(o, runtime); });
  if (!o.captureJsonl.empty()) {
    std::string captureError;
    const bool ok = fatalOnError([&] {
      return captureRun(runtime, o.captureJsonl, o.outPrefix, static_cast<uint32_t>(o.ctx), captureError);
    });
    if (!ok) die("capture failed: " + captureError);
    return 0;
  }

  static OrnPack pack = fatalOnError([&] { return loadPack(o.headDir); });
  fatalOnError([&] {
    checkPackAgainstReader(pack, o.lane, o.modelDir, runtime.taps, runtime.width, runtime.hidden);
    return 0;
  });
  static OrnServer server;
  server.runtime = &runtime;
  server.pack = &pack;
  server.model = pack.model;
  server.lane = o.lane;
  server.headDir = o.headDir;
  server.bankDir = o.headDir;
  server.ctx = static_cast<uint32_t>(o.ctx);
  server.startedAt = uptimeSeconds();
  server.lmLogits = o.lmLogits;
  server.lmChoice = o.lmChoice;
  server.lmCalibrate = o.lmCalibrate;
  server.ovrScore = o.ovrScore;
  server.logitTemp = o.logitTemp;
  std::fprintf(stderr, "qx11-orn: head pack %s loaded, %zu heads, %zu banks\n", o.headDir.c_str(), pack.heads.size(),
               pack.banks.size());
  if (o.stdio) {
    serveStdio(server);
    return 0;
  }
  fatalOnError([&] {
    serveHttp(server, o.host, static_cast<uint16_t>(o.port));
    return 0;
  });
  return 1;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
