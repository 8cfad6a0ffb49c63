// Test-only generator of whole model directories from a seeded PRNG: one f32 master
// model quantised into the three lanes (raw bf16, BLKQ q8, BLKQ q4), a byte-level BPE
// tokenizer.json whose vocabulary fills the profile's vocab, and the pack specs the
// loader tests mutate. Nothing here is linked into the engine.
//
//   auto master = MasterModel::generate(GeometryProfile::tiny(), 7);
//   writeModelDir(dir, master);               // text.bin, text-q8.bin, text-q4.bin, tokenizer.json
//   PackSpec spec = packSpec(master, Lane::q4);
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "model-server/engine/geometry_profile.hpp"
#include "model-server/testing/pack_writer.hpp"

namespace qx11::testgen {

// splitmix64: small, seedable, the same on every platform.
class Prng {
 public:
  explicit Prng(uint64_t seed) : state_(seed) {}
  uint64_t next();
  float uniform(float lo, float hi);  // [lo, hi)
  float normalish();                  // sum of uniforms, mean 0, variance 1

 private:
  uint64_t state_;
};

enum class Lane { bf16, q8, q4 };
const char* laneFile(Lane lane);  // "text.bin", "text-q8.bin", "text-q4.bin"

struct PackOptions {
  uint16_t scaleDtype = 2;    // 2 f16 scales, 3 f32 scales (quantised lanes)
  uint16_t q4ZeroPoint = 8;   // 7 or 8
  bool tiedEmbeddings = false;
  bool headScreen = false;    // add lm_head.blkq8
};

struct MasterModel {
  GeometryProfile profile;
  uint64_t seed = 0;
  // Weights by tensor name, row-major [rows][cols] (or [n] for norms), already rounded
  // to bf16 values so the raw lane holds exactly these numbers.
  std::map<std::string, std::vector<float>> weights;
  std::map<std::string, std::pair<uint64_t, uint64_t>> shapes;

  static MasterModel generate(const GeometryProfile& profile, uint64_t seed);
  // Zero weights of production shape are never materialised: see writeSparseModelPack.
};

// The weights a lane actually stores, dequantised back to f32 (for reference forwards).
std::vector<float> laneWeights(const MasterModel& m, const std::string& name, Lane lane, const PackOptions& opt = {});

std::string topologyJson(const GeometryProfile& p, bool tied, bool headScreen, bool f16Scales);
PackSpec packSpec(const MasterModel& m, Lane lane, const PackOptions& opt = {});

// A pack of the profile's shape with every weight payload a hole (all weights zero):
// raw bf16, or BLKQ frames whose headers are written and whose planes are holes.
void writeSparseModelPack(const std::filesystem::path& path, const GeometryProfile& p, Lane lane = Lane::bf16);

// The vocabulary and merges behind tokenizerJson (also written into GGUF exports).
struct TokenizerSpec {
  std::vector<std::string> idText;
  std::vector<std::pair<std::string, std::string>> merges;
};
TokenizerSpec tokenizerSpec(uint32_t vocab);

// tokenizer.json: <unk> 0, <s> 1, </s> 2 (added, special), 256 byte symbols, then
// merges learned greedily from a built-in corpus until the vocabulary is full.
std::string tokenizerJson(uint32_t vocab);

// safetensors: u64 header length, JSON header, data section (offsets into it).
struct SafeTensor {
  std::string name, dtype = "F32";
  std::vector<uint64_t> shape;
  std::vector<uint8_t> bytes;
};
std::vector<uint8_t> safetensorsBytes(const std::vector<SafeTensor>& tensors, bool withMetadata = true);

// The f32 LoRA tensors of an adapter for the profile (A [r, in], B [out, r]), seeded;
// bScale 0 gives an adapter whose update is exactly zero.
std::vector<SafeTensor> loraTensors(const GeometryProfile& p, uint32_t rank, uint64_t seed, float bScale = 0.05f);
std::string loraManifest(uint32_t rank, double alpha, uint32_t modules);

// Writes the three lane packs, tokenizer.json and MANIFEST.json into dir (created if
// needed). The manifest lists {"components": {"<file>": {"blake3": "blake3:<hex>"}}}.
void writeModelDir(const std::filesystem::path& dir, const MasterModel& m, const PackOptions& opt = {});

// The GPT-2 byte-to-character table of byte-level BPE.
uint32_t byteToChar(uint8_t b);
std::string utf8Of(uint32_t codepoint);

}  // namespace qx11::testgen
