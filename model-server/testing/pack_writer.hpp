// Test-only writer of model packs and BLKQ frames. A PackSpec lists entries with every
// index field and payload, so tests can mutate one field and serialise again.
//
//   PackSpec spec = packSpec(master, Lane::q8);   // model_gen.hpp
//   spec.entries[3].zeroPoint = 9;
//   writeFile(dir / "text-q8.bin", serializePack(spec));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qx11::testgen {

struct PlaneSpec {
  std::string name, type;
  std::vector<uint64_t> dims;
  std::vector<uint8_t> bytes;
};

struct BlkqFrameOptions {
  std::vector<PlaneSpec> extraPlanes;  // appended after codes and scales
  bool dirtyPadding = false;           // a non-zero byte in the first record's padding
  uint32_t planeAlign = 16;
};

// A QXBLKQ01 frame holding codes and scales planes (and extras).
std::vector<uint8_t> blkqFrame(const PlaneSpec& codes, const PlaneSpec& scales, const BlkqFrameOptions& opt = {});

struct EntrySpec {
  std::string name;
  uint16_t dtype = 1, encoding = 1;
  std::vector<uint64_t> shape, aux;
  uint32_t alignment = 4096;
  uint32_t quantFlags = 0, blockSize = 0;
  uint16_t scaleDtype = 0, zeroPoint = 0;
  uint64_t columns = 0;
  std::vector<uint8_t> payload;
  std::optional<uint64_t> offsetOverride;  // place the payload here instead of the next aligned slot
  std::optional<uint64_t> bytesOverride;   // index byte length different from the payload
};

struct PackSpec {
  std::string note = "qx11 test pack";
  std::string extension;
  std::vector<EntrySpec> entries;
  uint64_t gapBefore = 0;      // extra bytes of gap inserted before every payload after the first
  uint64_t trailingBytes = 0;  // bytes appended after the last payload
  uint32_t payloadAlignment = 4096;
};

std::vector<uint8_t> serializePack(const PackSpec& spec);

// Writes bytes; a sparse file when holesFrom is set: bytes from that offset on are left
// as a hole (ftruncate), so a production-size pack costs only its header and index.
void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// Serialises the header and index only and extends the file to its full length as a hole.
void writeSparsePack(const std::filesystem::path& path, const PackSpec& spec);

}  // namespace qx11::testgen
