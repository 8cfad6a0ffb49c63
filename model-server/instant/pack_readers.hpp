// The instant pipeline's own readers of three pack files, on the CPU: the trunk adapters
// (packed as bf16 into one buffer), the injector with its x0 statistics, and the codebook
// statistics of the codec pack. StFile is a small safetensors reader over a mapping.
//
//   std::string err;
//   if (!loadLora(visual, pack + "/lora_full42_r128.safetensors", 42, 6144, 2048, 256, err)) fail(err);
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model-server/instant/visual_pack.hpp"

namespace qx11 {

struct StTensor {
  std::string dtype;
  std::vector<uint64_t> shape;
  uint64_t dataOffset = 0;  // absolute, in the file
  uint64_t byteLength = 0;
  // 4 for "F32", 2 for "BF16" and "F16", else 0.
  uint64_t elementBytes() const;
  // Product of the dimensions, each below 2 counted as 1; an empty shape counts 0.
  // UINT64_MAX when the product does not fit.
  uint64_t elementCount() const;
};

class StFile {
 public:
  StFile() = default;
  ~StFile() { close(); }
  StFile(const StFile&) = delete;
  StFile& operator=(const StFile&) = delete;

  bool open(const std::string& path, std::string& error);
  void close();
  const StTensor* find(const std::string& name) const;
  // False unless the payload holds exactly the shape's elements of a float type.
  bool asF32(const StTensor& t, std::vector<float>& values) const;
  const std::vector<std::pair<std::string, StTensor>>& entries() const { return entries_; }

 private:
  const uint8_t* base_ = nullptr;
  uint64_t length_ = 0;
  std::vector<std::pair<std::string, StTensor>> entries_;
};

// The seven adapted projections of each trunk layer, in record order.
extern const char* const kInstantProjections[7];

// Fills v.adapters, v.adapterBuffer, v.adapterRank and v.adapterScale.
bool loadLora(Qx11InstantVisual& v, const std::string& path, uint32_t layers, uint32_t ffnWidth, uint32_t queryWidth,
              uint32_t kvWidth, std::string& error);
// Fills v.injector with its nine offsets, v.x0Mean and v.x0Std.
bool loadInjector(Qx11InstantVisual& v, const std::string& path, std::string& error);

struct CodecStatistics {
  uint64_t rows = 0;  // R
  std::vector<float> codebook, latMean, latStd, maskEmbedding;
};
bool loadCodecStatistics(const std::string& dir, CodecStatistics& out, std::string& error);

}  // namespace qx11
