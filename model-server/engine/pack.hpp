// Model packs: one read-only, memory-mapped file holding every weight of a llama-family
// decoder in one of three lanes (raw bf16, BLKQ q8, BLKQ q4) plus its topology JSON.
// The loader maps the file, checks header, index, topology, census, BLKQ frames and
// payload layout, and exposes the weights as (mapping, byte offset) pairs. Nothing is
// copied out of the mapping except names, the header note and the topology text.
//
//   Qx11Pack pack = qx11LoadPack("model/text-q8.bin", &device, false);
//   const Qx11Tensor* q = pack.layers[0].q;   // q->codesOffset, q->scalesOffset
//   qx11FreePack(pack);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx11 {

class CpuDevice;

enum : uint16_t { kDtypeBf16 = 1, kDtypeU8 = 6 };
// BLKQ q4 packs two codes per byte: in each block of 32 columns of a row, byte j holds
// column j in its low nibble and column j + 16 in its high nibble.
enum : uint16_t { kEncRaw = 1, kEncBlkq8 = 8, kEncBlkq4 = 9 };
enum : uint16_t { kScaleF16 = 2, kScaleF32 = 3 };

struct Qx11Tensor {
  std::string name;
  uint16_t dtype = 0;
  uint16_t encoding = 0;
  uint32_t rank = 0;
  uint32_t auxCount = 0;
  uint32_t alignment = 0;
  uint64_t offset = 0;
  uint64_t bytes = 0;
  std::vector<uint64_t> shape;
  std::vector<uint64_t> aux;
  uint64_t codesOffset = 0;
  uint64_t scalesOffset = 0;
  uint16_t scaleDtype = 0;
  uint16_t zeroPoint = 0;
  // Index fields read for the BLKQ checks (not part of the stored record's contract).
  uint32_t quantFlags = 0;
  uint32_t blockSize = 0;
  uint64_t columns = 0;
};

struct Qx11Layer {
  const Qx11Tensor* q = nullptr;
  const Qx11Tensor* k = nullptr;
  const Qx11Tensor* v = nullptr;
  const Qx11Tensor* o = nullptr;
  const Qx11Tensor* gate = nullptr;
  const Qx11Tensor* up = nullptr;
  const Qx11Tensor* down = nullptr;
  const Qx11Tensor* inputNorm = nullptr;
  const Qx11Tensor* postNorm = nullptr;
};

struct Qx11Geometry {
  std::string schema, format, modelName, modelType, sourceSha256;
  uint32_t layers = 0, hidden = 0, inter = 0, qHeads = 0, kvHeads = 0, headDim = 0, vocab = 0, block = 0;
  float ropeTheta = 0.0f;
  bool tiedEmbeddings = false;
  std::string scaleDtype;
  bool headScreen = false;
};

// On the CPU the "GPU buffer" of a pack is the mapping itself: kernels read weights at
// buffer + offset. Residency means the pages are in the page cache (prefetched) and
// advised as needed; the set and queue lists keep the attach semantics of the engine.
struct Qx11Pack {
  const uint8_t* addr = nullptr;
  uint64_t len = 0;
  int fd = -1;

  const uint8_t* buffer = nullptr;  // null when loaded without a device
  bool residency = false;           // a residency set exists (with a device)
  bool residencyPending = false;    // an asynchronous residency request may still run
  void* residencyTask = nullptr;    // the pending request (owned, see residency.cpp)
  std::vector<const void*> queues;  // queues the residency set is attached to

  std::string path;
  std::string headerNote;
  uint32_t indexOffset = 0, indexLength = 0, tensorCount = 0;

  Qx11Geometry geometry;
  std::vector<Qx11Tensor> tensors;
  std::vector<Qx11Layer> layers;
  const Qx11Tensor* embed = nullptr;
  const Qx11Tensor* lmHead = nullptr;
  const Qx11Tensor* screenHead = nullptr;
  uint16_t scaleDtype = 0;
  uint16_t zeroPoint = 0;
  const Qx11Tensor* finalNorm = nullptr;
  const Qx11Tensor* topology = nullptr;

  Qx11Pack() = default;
  Qx11Pack(Qx11Pack&& other) noexcept;
  Qx11Pack& operator=(Qx11Pack&& other) noexcept;
  Qx11Pack(const Qx11Pack&) = delete;
  Qx11Pack& operator=(const Qx11Pack&) = delete;
  ~Qx11Pack();
};

// Loads and checks a pack; throws Qx11Error with prefix "qx11-pack" on the first failed
// check (callers at start-up wrap it in qx11DieOnError). device null: no buffer.
Qx11Pack qx11LoadPack(const std::string& path, CpuDevice* device, bool asyncResidency);

// Checks a BLKQ frame and sets codesOffset/scalesOffset (absolute file offsets).
void qx11ParseBlkqFrame(Qx11Tensor& tensor, const uint8_t* base);

// The parts of the load, exposed for the raw archive loader.
void parseHeader(const uint8_t* base, uint64_t size, Qx11Pack& pack);
std::vector<Qx11Tensor> parseIndex(const uint8_t* base, uint64_t size, Qx11Pack& pack);
// Sorts by offset; refuses overlaps and a tail after the last payload.
void checkPayloadLayout(const std::vector<Qx11Tensor>& tensors, uint64_t fileLength);

// Parses the topology JSON text into a geometry (defined in topology_json.cpp).
Qx11Geometry parseTopologyJson(const char* text, size_t length);

// Residency (residency.cpp).
void qx11PackRequestResidency(Qx11Pack& pack, bool asyncResidency);
void qx11PackWaitResident(Qx11Pack& pack);
void qx11PackAttachResidency(Qx11Pack& pack, const void* queue);
void qx11FreePack(Qx11Pack& pack);
Qx11Pack qx11LoadRawArchive(const std::string& path, CpuDevice* device, bool asyncResidency);

// Resident share of the mapping (mincore), for statistics: resident bytes.
uint64_t qx11PackResidentBytes(const Qx11Pack& pack);

}  // namespace qx11
