// The text geometry the engine accepts. Production builds accept exactly one geometry
// ("corvantis-1.1"); tests and the generic server switch pass another profile, so the
// whole engine runs on a tiny generated model in seconds.
//
//   auto profile = GeometryProfile::production();
//   if (auto why = profile.mismatch(pack.geometry)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qx11 {

struct Qx11Geometry;

struct GeometryProfile {
  std::string name;
  uint32_t layers = 0, hidden = 0, inter = 0, qHeads = 0, kvHeads = 0, headDim = 0, vocab = 0;
  uint32_t ctx = 0;        // default context length of the server
  uint32_t blockRows = 0;  // default prefill block rows
  std::vector<uint32_t> serverTaps;  // 1-based tap numbers the server asks for

  static GeometryProfile production();  // 42/2048/6144/16/2/128/130560
  static GeometryProfile tiny();        // 6/128/256/2/1/64/512, ctx 256, block 32
  // Looks a profile up by name: "corvantis-1.1" (also "production") or "tiny".
  static std::optional<GeometryProfile> named(const std::string& name);

  // Checks of the session for this profile; returns the refusal message or nothing.
  std::optional<std::string> sessionRefusal(const Qx11Geometry& g, uint32_t maxSeq) const;
};

}  // namespace qx11
