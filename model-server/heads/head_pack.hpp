// The head pack: everything qx11-orn puts on top of the reader model, described by one
// head.json ("corvantis.orn-heads.v1") with every weight a float32 tensor inside one flat,
// memory-mapped weights file. loadPack validates every declaration against the files and
// each other; checkPackAgainstReader binds the pack to the loaded reader.
//
//   OrnPack pack = loadPack(headDir);                  // throws OrnFatal
//   checkPackAgainstReader(pack, "q8", modelDir, taps, width, hidden);
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "model-server/mv/mv_bank.hpp"
#include "model-server/mv/query_gate.hpp"

namespace qx11::orn {

// A fault that ends the process: the server prints "qx11-orn: <message>" and exits 1.
class OrnFatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MappedF32 {
 public:
  const float* data = nullptr;
  size_t count = 0;
  size_t bytes = 0;

  MappedF32() = default;
  ~MappedF32();
  MappedF32(MappedF32&& other) noexcept;
  MappedF32& operator=(MappedF32&& other) noexcept;
  MappedF32(const MappedF32&) = delete;
  MappedF32& operator=(const MappedF32&) = delete;

  // The float32 file must hold exactly count floats; throws OrnFatal otherwise.
  static MappedF32 map(const std::string& path, size_t count);
};

struct OrnTower {
  uint32_t in = 0, hidden = 0, out = 0;
  const float* w1 = nullptr;
  const float* b1 = nullptr;
  const float* w2 = nullptr;
  const float* b2 = nullptr;
};

struct OrnFastHead {
  std::string name;
  uint32_t classes = 0;
  std::vector<std::string> labels;
  float temperature = 1.0f;
  const float* w = nullptr;
  const float* b = nullptr;
};

struct OrnBank {
  std::string name, file;
  uint32_t rows = 0, dim = 0;
  std::vector<std::string> keys;
  MappedF32 data;
};

struct OrnRoute {
  std::string head;
  float blend = 0;
};

struct OrnPack {
  std::string dir, schema, model;
  std::string textBlake3, textQ8Blake3, textQ4Blake3;
  std::vector<uint32_t> taps;
  uint32_t hidden = 0, width = 0;
  OrnTower phi, psi;
  float logTau = 0;
  std::vector<OrnFastHead> heads;
  std::unordered_map<std::string, size_t> headIndex;
  std::unordered_map<std::string, OrnRoute> routes;
  std::map<std::string, OrnBank> banks;
  bool mvEnabled = false;
  uint32_t mvInDim = 0, mvDim = 64;
  const float* mvProjW = nullptr;
  const float* mvProjB = nullptr;
  qx11_mv::Qx11QueryGate queryGate;
  qx11_mv::Qx11BauxBridge baux;
  std::map<std::string, qx11_mv::Qx11MvBank> mvBanks;
  MappedF32 weights;
  bool boolTrained = false, gateOrthogonalV5Verified = false;
  std::unordered_map<std::string, const float*> tensors;
};

std::string tensorName(const std::string& head, const std::string& suffix);

// Reads and validates the pack directory; throws OrnFatal with the first fault.
OrnPack loadPack(const std::string& dir);

// The start-up checks against the reader: the lane's backbone digest against the model
// directory's MANIFEST.json or receipt.json (and the lane file's own BLAKE3, computed
// once per path, size and modification time), then taps, width and hidden.
void checkPackAgainstReader(const OrnPack& pack, const std::string& lane, const std::string& modelDir,
                            const std::vector<uint32_t>& readerTaps, uint32_t readerWidth, uint32_t readerHidden);

}  // namespace qx11::orn
