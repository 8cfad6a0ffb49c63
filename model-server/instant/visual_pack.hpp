// Where the instant pipeline's two packs live and whether they are complete: the codec
// pack ("kestrum-instant-codec") and the visual pack ("corvantis-instant"), each a folder
// under ~/Models by default, plus the one-line health report of the pipeline record.
//
//   Qx11InstantVisual v;
//   qx11InstantResolve(v, options.instantCodecDir, options.instantPackDir);
//   std::string why;
//   if (!qx11InstantInstalled(v, why)) fail(why);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model-server/instant/runtime/ki_core.hpp"

namespace qx11 {

struct Qx11InstantPackRef {
  std::string reference;  // as given (default or option value)
  std::string path;       // expanded and canonical when it exists
  std::string missing;    // first absent member file, empty when none
  bool present = false;   // path is a directory
};

// The pipeline's state as far as this build carries it: the pack references, the open
// state and the geometry the opened stages publish (zero until open).
struct Qx11InstantVisual {
  Qx11InstantPackRef codecRef, packRef;
  std::string state = "not_opened";  // "not_opened", "absent", "ready" or "error"
  std::string lastError;
  bool resolved = false;
  int32_t codecTokens = 0, codecTokenWidth = 0, codebookSize = 0;
  int32_t imageHeight = 0, imageWidth = 0;
  int32_t headLora = 0, headLoraRank = 0;
  int32_t bridgeQueries = 0;
  // Trunk adapters: every A [rank, in] and B [out, rank] as bf16 in one buffer, one record
  // per layer and projection (index layer * 7 + projection).
  struct Adapter {
    uint64_t aOffset = 0, bOffset = 0;
    uint32_t inWidth = 0, outWidth = 0;
  };
  std::shared_ptr<ki::Buffer> adapterBuffer;
  uint32_t adapterRank = 0;
  float adapterScale = 1.0f;
  std::vector<Adapter> adapters;
  // The injector's nine tensors back to back, each starting at its offset (in floats).
  std::vector<float> injector;
  std::array<uint64_t, 9> injectorOffsets{};
  std::vector<float> x0Mean, x0Std;
  std::array<float, 8> timingsMs{};
};

std::string qx11InstantDefaultCodecRef();
std::string qx11InstantDefaultPackRef();
extern const std::vector<std::string> kInstantCodecMembers;
extern const std::vector<std::string> kInstantPackMembers;

// Expands a leading "~/" against HOME, resolves links, and looks for members in order.
void resolvePackRef(Qx11InstantPackRef& ref, const std::string& reference, const std::vector<std::string>& members);
// Empty arguments take the defaults; moves state between "not_opened" and "absent".
void qx11InstantResolve(Qx11InstantVisual& v, const std::string& codecDir, const std::string& packDir);
bool qx11InstantInstalled(const Qx11InstantVisual& v, std::string& message);
// The text of the open failure when the packs are not installed.
std::string qx11InstantNotInstalledError(const std::string& installMessage);

// One JSON object on one line, keys in a fixed order.
std::string qx11InstantHealthJson(const Qx11InstantVisual& v);
std::string jsonEscape(const std::string& text);

}  // namespace qx11
