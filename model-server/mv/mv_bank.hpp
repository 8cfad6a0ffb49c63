// A multi-vector bank: items held as up to 128 token vectors of 64 dimensions (one sign
// word and one int8 code row per token) plus one pooled 64-float direction. Loaded
// zero-copy from a "QX11MV02" file, grown in memory by indexing, saved back to a file.
//
//   Qx11MvBank bank;
//   if (!bank.loadMmap(path, error)) fail(error);
//   bank.appendOwned("clip-7", record, tokens);
//   if (!bank.saveFile(path, error)) fail(error);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qx11_mv {

constexpr uint32_t kMvDim = 64;
constexpr uint32_t kMvSlots = 128;

struct Qx11MvRecord {
  float pooled[kMvDim];
  uint64_t signs[kMvSlots];
  int8_t codes[kMvSlots * kMvDim];
};
static_assert(sizeof(Qx11MvRecord) == 9472);

class Qx11MvBank {
 public:
  std::string name;
  std::vector<std::string> keys;
  const uint8_t* mapping = nullptr;
  size_t mappingBytes = 0;
  const float* pooled = nullptr;
  const uint64_t* signs = nullptr;
  const int8_t* codes = nullptr;
  const uint16_t* tokenCounts = nullptr;
  uint32_t count = 0;
  std::vector<float> ownPooled;
  std::vector<uint64_t> ownSigns;
  std::vector<int8_t> ownCodes;
  std::vector<uint16_t> ownTokenCounts;

  Qx11MvBank() = default;
  ~Qx11MvBank();
  Qx11MvBank(Qx11MvBank&& other) noexcept;
  Qx11MvBank& operator=(Qx11MvBank&& other) noexcept;
  Qx11MvBank(const Qx11MvBank&) = delete;
  Qx11MvBank& operator=(const Qx11MvBank&) = delete;

  bool loadMmap(const std::string& path, std::string& error);
  void appendOwned(const std::string& key, const Qx11MvRecord& record, uint16_t tokenCount);
  // Writes a temporary file beside the path and renames it over the path, so a failed
  // save leaves any earlier file whole.
  bool saveFile(const std::string& path, std::string& error) const;

 private:
  void release();
  void pointAtOwned();
};

}  // namespace qx11_mv
