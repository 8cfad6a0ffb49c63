// Test-only generator of head packs ("corvantis.orn-heads.v1"): seeded tower, fast head
// and multi-vector weights in one float32 file, a psi bank with its key list, and the
// head.json that describes them. Tests mutate the spec (or the JSON) before writing.
//
//   HeadPackSpec spec = headPackSpec({2, 4, 6}, 128, 11);
//   spec.digests["text-q8.bin"] = "blake3:...";
//   writeHeadPack(dir, spec);
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qx11::testgen {

struct HeadPackSpec {
  std::vector<uint32_t> taps;
  uint32_t hidden = 0, width = 0;
  uint32_t towerHidden = 32, towerOut = 16;
  float logTau = 1.5f;
  // Tensors in file order: name, shape, values.
  struct Tensor {
    std::string name;
    std::vector<uint64_t> shape;
    std::vector<float> values;
  };
  std::vector<Tensor> tensors;
  boost::json::array fastHeads;
  boost::json::object extra;  // merged into head.json last (routing, banks, mv_head, ...)
  // Lane file name to "blake3:<hex>"; written as reader.text*_blake3.
  std::map<std::string, std::string> digests;
  // A psi bank "todos" with this many rows and keys "todo-<i>" (0: none).
  uint32_t bankRows = 0;
  uint64_t seed = 0;
  bool withMvHead = false;

  const Tensor* find(const std::string& name) const;
};

// Towers, the seven core heads (plus "extra_head" with 2 classes and temperature 0.5),
// seeded from seed.
HeadPackSpec headPackSpec(const std::vector<uint32_t>& taps, uint32_t hidden, uint64_t seed);
// The head.json of a spec, before any test mutation.
boost::json::object headJson(const HeadPackSpec& spec);
// Writes head.json (the given one, or the spec's), weights.f32 and bank files.
void writeHeadPack(const std::filesystem::path& dir, const HeadPackSpec& spec);
void writeHeadPack(const std::filesystem::path& dir, const HeadPackSpec& spec, const boost::json::object& head);

// The "components" digests of a model directory's MANIFEST.json.
std::map<std::string, std::string> manifestDigests(const std::filesystem::path& modelDir);

}  // namespace qx11::testgen
