#include "model-server/engine/pack.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

#include "model-server/engine/qx11_error.hpp"

namespace qx11 {
namespace {

constexpr const char* kPrefix = "qx11-pack";

[[noreturn]] void die(const std::string& m) { qx11Fail(kPrefix, m); }
[[noreturn]] void dief(const std::string& m, const std::string& detail) { qx11Fail(kPrefix, m, detail); }

// Little-endian reader bounded by a limit; every overrun is "read past end".
class Reader {
 public:
  Reader(const uint8_t* base, uint64_t limit) : base_(base), limit_(limit) {}
  void need(uint64_t n) const {
    if (pos_ > limit_ || limit_ - pos_ < n) die("read past end");
  }
  template <typename T>
  T get() {
    need(sizeof(T));
    T v;
    std::memcpy(&v, base_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  std::string bytes(uint64_t n) {
    need(n);
    std::string s(reinterpret_cast<const char*>(base_ + pos_), n);
    pos_ += n;
    return s;
  }
  void skip(uint64_t n) {
    need(n);
    pos_ += n;
  }
  uint64_t pos() const { return pos_; }
  void seek(uint64_t p) { pos_ = p; }

 private:
  const uint8_t* base_;
  uint64_t limit_;
  uint64_t pos_ = 0;
};

template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

enum Slot { kQ, kK, kV, kO, kGate, kUp, kDown, kSlots };
constexpr const char* kSlotNames[kSlots] = {"self_attn.q_proj.weight", "self_attn.k_proj.weight",
                                            "self_attn.v_proj.weight", "self_attn.o_proj.weight",
                                            "mlp.gate_proj.weight",    "mlp.up_proj.weight",
                                            "mlp.down_proj.weight"};

}  // namespace

Qx11Pack::Qx11Pack(Qx11Pack&& o) noexcept { *this = std::move(o); }

Qx11Pack& Qx11Pack::operator=(Qx11Pack&& o) noexcept {
  if (this == &o) return *this;
  qx11FreePack(*this);
  addr = o.addr;
  len = o.len;
  fd = o.fd;
  buffer = o.buffer;
  residency = o.residency;
  residencyPending = o.residencyPending;
  residencyTask = o.residencyTask;
  queues = std::move(o.queues);
  path = std::move(o.path);
  headerNote = std::move(o.headerNote);
  indexOffset = o.indexOffset;
  indexLength = o.indexLength;
  tensorCount = o.tensorCount;
  geometry = std::move(o.geometry);
  // Moving a vector keeps its storage, so the tensor pointers stay valid.
  tensors = std::move(o.tensors);
  layers = std::move(o.layers);
  embed = o.embed;
  lmHead = o.lmHead;
  screenHead = o.screenHead;
  scaleDtype = o.scaleDtype;
  zeroPoint = o.zeroPoint;
  finalNorm = o.finalNorm;
  topology = o.topology;
  o.addr = nullptr;
  o.len = 0;
  o.fd = -1;
  o.buffer = nullptr;
  o.residency = false;
  o.residencyPending = false;
  o.residencyTask = nullptr;
  o.queues.clear();
  o.tensors.clear();
  o.layers.clear();
  o.embed = o.lmHead = o.screenHead = o.finalNorm = o.topology = nullptr;
  return *this;
}

Qx11Pack::~Qx11Pack() { qx11FreePack(*this); }

void parseHeader(const uint8_t* base, uint64_t size, Qx11Pack& pack) {
  if (size < 8) die("read past end");
  if (std::memcmp(base, "ZANTWGHT", 8) != 0) die("not ZANTWGHT");
  if (size < 12) die("read past end");
  if (load<uint32_t>(base + 8) != 1) die("archive version");
  if (size < 52) die("read past end");
  const uint32_t headerLen32 = load<uint32_t>(base + 12);
  const uint64_t indexOffset = load<uint64_t>(base + 16);
  const uint64_t indexLength = load<uint64_t>(base + 24);
  const uint64_t tensorCount = load<uint64_t>(base + 32);
  const uint32_t alignment = load<uint32_t>(base + 40);
  const uint32_t noteLen = load<uint32_t>(base + 44);
  const uint32_t extLen = load<uint32_t>(base + 48);
  if (headerLen32 != indexOffset || indexOffset < 64 || indexOffset > size || indexLength > size - indexOffset) {
    die("archive header lengths");
  }
  if (alignment != 4096) die("unexpected payload alignment");
  if (indexOffset != 64ull + noteLen + extLen) die("header fields exceed header length");
  pack.headerNote.assign(reinterpret_cast<const char*>(base + 64), noteLen);
  pack.indexOffset = static_cast<uint32_t>(indexOffset);
  pack.indexLength = static_cast<uint32_t>(indexLength);
  pack.tensorCount = static_cast<uint32_t>(tensorCount);
}

std::vector<Qx11Tensor> parseIndex(const uint8_t* base, uint64_t size, Qx11Pack& pack) {
  // Re-read the 64-bit values: the record keeps 32-bit copies only.
  const uint64_t indexOffset = load<uint64_t>(base + 16);
  const uint64_t indexLength = load<uint64_t>(base + 24);
  const uint64_t tensorCount = load<uint64_t>(base + 32);
  Reader r(base + indexOffset, indexLength);
  if (r.bytes(8) != "ZANTINDX") die("index magic");
  if (r.get<uint32_t>() != 1) die("index version");
  const uint32_t count = r.get<uint32_t>();
  if (count != tensorCount) die("index count mismatch");
  std::vector<Qx11Tensor> out;
  // Each entry takes at least 64 bytes, so the count is bounded by the index length.
  out.reserve(std::min<uint64_t>(count, indexLength / 64 + 1));
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t start = r.pos();
    Qx11Tensor t;
    const uint64_t entryLength = r.get<uint64_t>();
    const uint32_t nameLength = r.get<uint32_t>();
    t.dtype = r.get<uint16_t>();
    t.encoding = r.get<uint16_t>();
    t.rank = r.get<uint32_t>();
    t.auxCount = r.get<uint32_t>();
    t.offset = r.get<uint64_t>();
    t.bytes = r.get<uint64_t>();
    t.alignment = r.get<uint32_t>();
    t.quantFlags = r.get<uint32_t>();
    t.blockSize = r.get<uint32_t>();
    t.scaleDtype = r.get<uint16_t>();
    t.zeroPoint = r.get<uint16_t>();
    t.columns = r.get<uint64_t>();
    const bool blkq = t.encoding == kEncBlkq8 || t.encoding == kEncBlkq4;
    if (t.quantFlags != 0 && !blkq) die("quantization flags set on entry");
    if (t.offset > size || t.bytes > size - t.offset) die("tensor payload out of file");
    if (t.alignment == 0 ? t.offset != 0 : t.offset % t.alignment != 0) die("payload offset not aligned");
    if (t.rank > 8 || t.auxCount > 8) die("tensor rank too large");
    t.name = r.bytes(nameLength);
    for (uint32_t d = 0; d < t.rank; ++d) t.shape.push_back(r.get<uint64_t>());
    for (uint32_t d = 0; d < t.auxCount; ++d) t.aux.push_back(r.get<uint64_t>());
    if (entryLength != r.pos() - start) die("entry length mismatch");
    if (blkq) {
      if (t.blockSize != 32 || t.quantFlags == 0 || (t.scaleDtype != kScaleF16 && t.scaleDtype != kScaleF32) ||
          t.rank < 2 || t.columns != t.shape[1]) {
        die("blkq index fields deviate from the contract");
      }
      if (t.encoding == kEncBlkq8) {
        if (t.zeroPoint != 0 && t.zeroPoint != 127) die("blkq8 zero point must be 0 or 127");
        t.zeroPoint = 127;
      } else {
        if (t.zeroPoint != 0 && t.zeroPoint != 7 && t.zeroPoint != 8) die("blkq4 zero point must be 0, 7 or 8");
        if (t.zeroPoint == 0) t.zeroPoint = 7;
      }
    } else {
      t.scaleDtype = 0;
      t.zeroPoint = 0;
    }
    out.push_back(std::move(t));
  }
  if (r.pos() != indexLength) die("index not fully consumed");
  std::set<std::string_view> names;
  for (const auto& t : out) {
    if (!names.insert(t.name).second) dief("duplicate tensor", t.name);
  }
  (void)pack;
  return out;
}

void qx11ParseBlkqFrame(Qx11Tensor& t, const uint8_t* base) {
  const uint8_t* p = base + t.offset;
  Reader r(p, t.bytes);
  if (r.bytes(8) != "QXBLKQ01") dief("not QXBLKQ01", t.name);
  if (t.bytes < 12 || load<uint32_t>(p + 8) != 1) dief("blkq version", t.name);
  if (t.bytes < 40) dief("blkq frame length", t.name);
  const uint32_t headerLen = load<uint32_t>(p + 12);
  const uint32_t dirOffset = load<uint32_t>(p + 16);
  const uint32_t dirLength = load<uint32_t>(p + 20);
  const uint64_t dataLength = load<uint64_t>(p + 24);
  if (headerLen < 40 || dataLength > t.bytes || headerLen != t.bytes - dataLength) dief("blkq frame length", t.name);
  if (t.scaleDtype != kScaleF16 && t.scaleDtype != kScaleF32) dief("blkq scale dtype", t.name);
  if (dirLength < 4) die("read past end");
  // The directory must lie inside the payload; reads beyond it are "read past end".
  const uint64_t dirStart = 40ull + dirOffset;
  if (dirStart > t.bytes || t.bytes - dirStart < dirLength) die("read past end");
  Reader d(p + dirStart, dirLength);
  const uint32_t planes = d.get<uint32_t>();
  if (planes == 0) dief("blkq codes/scales planes missing", t.name);
  const uint64_t rows = t.shape[0];
  const uint64_t cols = t.shape[1];
  const bool q4 = t.encoding == kEncBlkq4;
  bool haveCodes = false, haveScales = false;
  uint64_t planeTotal = 0;
  for (uint32_t i = 0; i < planes; ++i) {
    const uint16_t nameLen = d.get<uint16_t>();
    const uint16_t typeLen = d.get<uint16_t>();
    const uint32_t dims = d.get<uint32_t>();
    const uint64_t planeOffset = d.get<uint64_t>();
    const uint64_t planeBytes = d.get<uint64_t>();
    const std::string name = d.bytes(nameLen);
    const std::string type = d.bytes(typeLen);
    d.need(8ull * dims);
    std::vector<uint64_t> dim(dims);
    for (auto& v : dim) v = d.get<uint64_t>();
    d.need(32);
    for (int k = 0; k < 32; ++k) {
      if (d.get<uint8_t>() != 0) dief("blkq dir padding not zero", t.name);
    }
    if (planeOffset % 16 != 0) dief("plane not 16-aligned", t.name);
    planeTotal += planeBytes;
    const uint64_t absolute = t.offset + headerLen + planeOffset;
    if (name == "codes") {
      const uint64_t codeCols = q4 ? (cols + 1) / 2 : cols;
      if (type != "uint8" || dims != 2 || dim[0] != rows || dim[1] != codeCols || planeBytes != rows * codeCols) {
        dief("codes plane malformed", t.name);
      }
      t.codesOffset = absolute;
      haveCodes = true;
    } else if (name == "scales") {
      const bool f16 = t.scaleDtype == kScaleF16;
      const uint64_t want = rows * (cols / 32) * (f16 ? 2 : 4);
      if (type != (f16 ? "float16" : "float32") || dims != 2 || dim[0] != rows || dim[1] != cols / 32 ||
          planeBytes != want) {
        dief("scales plane malformed (dtype must match the index scale_dtype)", t.name);
      }
      t.scalesOffset = absolute;
      haveScales = true;
    }
  }
  if (!haveCodes || !haveScales) dief("blkq codes/scales planes missing", t.name);
  if (planeTotal != dataLength) dief("blkq plane bytes != payload", t.name);
}

void checkPayloadLayout(const std::vector<Qx11Tensor>& tensors, uint64_t fileLength) {
  std::vector<const Qx11Tensor*> order;
  for (const auto& t : tensors) order.push_back(&t);
  std::stable_sort(order.begin(), order.end(),
                   [](const Qx11Tensor* a, const Qx11Tensor* b) { return a->offset < b->offset; });
  for (size_t i = 1; i < order.size(); ++i) {
    if (order[i]->offset < order[i - 1]->offset + order[i - 1]->bytes) dief("payload overlap", order[i]->name);
  }
  if (order.empty() || order.back()->offset + order.back()->bytes != fileLength) {
    die("file does not end at last payload");
  }
}

namespace {

bool isRawBf16(const Qx11Tensor& t) { return t.dtype == kDtypeBf16 && t.encoding == kEncRaw; }

void checkNorm(const Qx11Tensor& t, uint32_t hidden, const char* notRaw, const char* shape) {
  if (!isRawBf16(t)) dief(notRaw, t.name);
  if (t.rank != 1 || t.shape[0] != hidden || t.bytes != uint64_t{hidden} * 2) dief(shape, t.name);
}

void checkVocab(const Qx11Tensor& t, const Qx11Geometry& g) {
  if (!isRawBf16(t)) dief("vocab tensor not raw bf16", t.name);
  if (t.rank != 2 || t.shape[0] != g.vocab || t.shape[1] != g.hidden ||
      t.bytes != uint64_t{g.vocab} * g.hidden * 2) {
    dief("vocab tensor shape", t.name);
  }
}

void mapFile(const std::string& path, Qx11Pack& pack, const char* openMsg, const char* statMsg, const char* mmapMsg) {
  pack.path = path;
  pack.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (pack.fd < 0) die(openMsg);
  struct stat st {};
  if (::fstat(pack.fd, &st) != 0 || st.st_size < 1) die(statMsg);
  pack.len = static_cast<uint64_t>(st.st_size);
  void* m = ::mmap(nullptr, pack.len, PROT_READ, MAP_SHARED, pack.fd, 0);
  if (m == MAP_FAILED) die(mmapMsg);
  pack.addr = static_cast<const uint8_t*>(m);
}

}  // namespace

Qx11Pack qx11LoadRawArchive(const std::string& path, CpuDevice* device, bool asyncResidency) {
  Qx11Pack pack;
  mapFile(path, pack, "open raw archive", "stat raw archive", "mmap raw archive");
  const uint8_t* base = pack.addr;
  parseHeader(base, pack.len, pack);
  pack.tensors = parseIndex(base, pack.len, pack);
  for (auto& t : pack.tensors) {
    if (t.offset % 16 != 0) dief("payload offset is not 16-byte aligned", t.name);
    if (t.name == "morvel.topology") {
      if (t.dtype != kDtypeU8 || t.encoding != kEncRaw || t.rank != 1 || t.bytes != t.shape[0]) {
        dief("topology tensor malformed", t.name);
      }
      pack.topology = &t;
      continue;
    }
    if (t.encoding == kEncBlkq8 || t.encoding == kEncBlkq4) {
      if (t.dtype != kDtypeU8 || t.rank != 2) dief("compact matrix must be rank-2 uint8", t.name);
      if (t.scaleDtype != kScaleF16) dief("compact matrix scales must be float16", t.name);
      if (t.encoding == kEncBlkq4 && t.shape[1] % 2 != 0) dief("int4 nibble packing needs even cols", t.name);
      qx11ParseBlkqFrame(t, base);
      if (t.codesOffset % 16 != 0 || t.scalesOffset % 16 != 0) dief("compact planes are not 16-byte aligned", t.name);
      const uint64_t rows = t.shape[0], cols = t.shape[1];
      const uint64_t codeBytes = t.encoding == kEncBlkq8 ? rows * cols : rows * cols / 2;
      const uint64_t scaleBytes = rows * (cols / 32) * 2;
      const uint64_t end = t.offset + t.bytes;
      if (t.codesOffset + codeBytes > end || t.scalesOffset + scaleBytes > end) {
        dief("compact planes extend past the container", t.name);
      }
      continue;
    }
    if (t.encoding != kEncRaw) dief("unsupported storage encoding in a raw archive", t.name);
    if (t.dtype != kDtypeBf16) dief("raw tensor is not bf16", t.name);
    if (t.rank == 0) dief("raw tensor has rank 0", t.name);
    uint64_t count = 1;
    for (uint64_t d : t.shape) {
      if (d == 0) die("zero tensor dimension");
      if (count > UINT64_MAX / d) die("tensor element count overflows");
      count *= d;
    }
    if (count > UINT64_MAX / 2 || t.bytes != count * 2) dief("raw tensor byte length", t.name);
  }
  if (!pack.topology) die("morvel.topology missing");
  checkPayloadLayout(pack.tensors, pack.len);
  if (device) {
    pack.buffer = pack.addr;
    pack.residency = true;
    qx11PackRequestResidency(pack, asyncResidency);
  }
  return pack;
}

Qx11Pack qx11LoadPack(const std::string& path, CpuDevice* device, bool asyncResidency) {
  Qx11Pack pack;
  mapFile(path, pack, "open pack", "stat pack", "mmap pack");
  const uint8_t* base = pack.addr;
  parseHeader(base, pack.len, pack);
  pack.tensors = parseIndex(base, pack.len, pack);
  auto& tensors = pack.tensors;

  // Topology.
  Qx11Tensor* topo = nullptr;
  for (auto& t : tensors) {
    if (t.name == "corvantis.topology") topo = &t;
  }
  if (!topo) die("corvantis.topology missing");
  pack.geometry = parseTopologyJson(reinterpret_cast<const char*>(base + topo->offset), topo->bytes);
  const Qx11Geometry& g = pack.geometry;

  // Census.
  std::vector<Qx11Tensor*> proj(size_t{g.layers} * kSlots, nullptr);
  std::vector<Qx11Tensor*> inNorm(g.layers, nullptr), postNorm(g.layers, nullptr);
  size_t classified = 0;
  Qx11Tensor *embed = nullptr, *lmHead = nullptr, *finalNorm = nullptr, *screen = nullptr, *topology = nullptr;
  for (auto& t : tensors) {
    if (t.name == "corvantis.topology") {
      if (t.dtype != kDtypeU8 || t.encoding != kEncRaw || t.rank != 1 || t.bytes != t.shape[0]) {
        dief("topology tensor malformed", t.name);
      }
      topology = &t;
      ++classified;
      continue;
    }
    if (t.encoding != kEncRaw && t.encoding != kEncBlkq8 && t.encoding != kEncBlkq4) dief("unknown storage encoding", t.name);
    if (t.encoding == kEncBlkq4 && t.rank >= 2 && t.shape[1] % 2 != 0) dief("int4 nibble packing needs even cols", t.name);
    if (t.encoding != kEncRaw && t.dtype != kDtypeU8) dief("blkq container on non-uint8 dtype", t.name);
    if (t.name == "lm_head.weight") { lmHead = &t; ++classified; continue; }
    if (t.name == "model.norm.weight") { finalNorm = &t; ++classified; continue; }
    if (t.name == "model.embed_tokens.weight") { embed = &t; ++classified; continue; }
    if (t.name == "lm_head.blkq8") { screen = &t; ++classified; continue; }
    if (t.name.find("q_norm.weight") != std::string::npos || t.name.find("k_norm.weight") != std::string::npos) {
      dief("q/k norms present: wrong model family", t.name);
    }
    const std::string_view prefix = "model.layers.";
    if (t.name.compare(0, prefix.size(), prefix) == 0) {
      const size_t dot = t.name.find('.', prefix.size());
      if (dot == std::string::npos) dief("layer tensor name", t.name);
      const std::string digits = t.name.substr(prefix.size(), dot - prefix.size());
      uint64_t layer = 0;
      bool ok = !digits.empty() && digits.size() <= 10;
      for (char c : digits) {
        if (c < '0' || c > '9') ok = false;
        else layer = layer * 10 + static_cast<uint64_t>(c - '0');
      }
      if (!ok || layer >= g.layers) dief("layer index out of range", t.name);
      const std::string rest = t.name.substr(dot + 1);
      bool found = false;
      for (int s = 0; s < kSlots; ++s) {
        if (rest == kSlotNames[s]) {
          auto& cell = proj[layer * kSlots + s];
          if (cell) dief("duplicate projection", t.name);
          cell = &t;
          found = true;
        }
      }
      if (!found && rest == "input_layernorm.weight") {
        if (inNorm[layer]) dief("duplicate input norm", t.name);
        inNorm[layer] = &t;
        found = true;
      }
      if (!found && rest == "post_attention_layernorm.weight") {
        if (postNorm[layer]) dief("duplicate post norm", t.name);
        postNorm[layer] = &t;
        found = true;
      }
      if (!found) dief("unknown layer tensor", t.name);
      ++classified;
      continue;
    }
    dief("unknown tensor", t.name);
  }
  if (classified != tensors.size()) die("census lost tensors");

  // Required roles.
  if (!topology) die("corvantis.topology missing");
  if (!embed) die("model.embed_tokens.weight missing");
  if (!finalNorm) die("model.norm.weight missing");
  if (g.tiedEmbeddings && lmHead) die("lm_head.weight present but tied");
  if (!g.tiedEmbeddings && !lmHead) die("lm_head.weight missing (untied)");

  // Layers.
  const uint64_t kvDim = uint64_t{g.kvHeads} * g.headDim;
  for (uint32_t l = 0; l < g.layers; ++l) {
    const uint64_t shapes[kSlots][2] = {{g.hidden, g.hidden}, {kvDim, g.hidden}, {kvDim, g.hidden}, {g.hidden, g.hidden},
                                        {g.inter, g.hidden},  {g.inter, g.hidden}, {g.hidden, g.inter}};
    for (int s = 0; s < kSlots; ++s) {
      Qx11Tensor* t = proj[size_t{l} * kSlots + s];
      if (!t) dief("projection missing", "layer " + std::to_string(l));
      if (t->encoding == kEncRaw && t->dtype != kDtypeBf16) dief("projection not raw bf16", t->name);
      if (t->rank != 2) dief("projection rank", t->name);
      if (t->shape[0] != shapes[s][0] || t->shape[1] != shapes[s][1]) dief("projection shape", t->name);
      if (t->shape[1] % 32 != 0) dief("projection cols not block-32", t->name);
      if (t->encoding != kEncRaw) {
        qx11ParseBlkqFrame(*t, base);
      } else if (t->bytes != t->shape[0] * t->shape[1] * 2) {
        dief("projection bytes", t->name);
      }
    }
    if (!inNorm[l]) dief("input_layernorm missing", "layer " + std::to_string(l));
    if (!postNorm[l]) dief("post_attention_layernorm missing", "layer " + std::to_string(l));
  }

  // Uniformity of the projection family.
  const Qx11Tensor* first = proj[0];
  for (const Qx11Tensor* t : proj) {
    if (t->scaleDtype != first->scaleDtype) dief("projections mix scale dtypes", t->name);
    if (t->zeroPoint != first->zeroPoint) dief("projections mix zero points", t->name);
  }
  pack.scaleDtype = first->scaleDtype;
  pack.zeroPoint = first->zeroPoint;

  if (g.scaleDtype == "float16" && pack.scaleDtype != kScaleF16) {
    die("topology scaleDtype float16 but projections are not f16-scale blkq");
  }
  if (pack.scaleDtype == kScaleF16 && g.scaleDtype != "float16") {
    die("f16-scale projections without topology scaleDtype float16");
  }

  // Screening head.
  if ((screen != nullptr) != g.headScreen) die("topology headScreen and lm_head.blkq8 disagree");
  if (screen) {
    if (screen->encoding != kEncBlkq8 || screen->scaleDtype != kScaleF16 || screen->zeroPoint != 127 ||
        screen->rank != 2 || screen->shape[0] != g.vocab || screen->shape[1] != g.hidden || !lmHead) {
      die("screening head must be f16-scale Q8 [vocab, hidden] next to lm_head.weight");
    }
    qx11ParseBlkqFrame(*screen, base);
  }

  // Norms and vocabulary tensors.
  for (uint32_t l = 0; l < g.layers; ++l) {
    checkNorm(*inNorm[l], g.hidden, "layer norm not raw bf16", "layer norm shape");
    checkNorm(*postNorm[l], g.hidden, "layer norm not raw bf16", "layer norm shape");
  }
  checkNorm(*finalNorm, g.hidden, "final norm not raw bf16", "model.norm.weight shape");
  checkVocab(*embed, g);
  if (lmHead) checkVocab(*lmHead, g);

  checkPayloadLayout(tensors, pack.len);

  pack.layers.resize(g.layers);
  for (uint32_t l = 0; l < g.layers; ++l) {
    Qx11Layer& row = pack.layers[l];
    Qx11Tensor* const* p = &proj[size_t{l} * kSlots];
    row = {p[kQ], p[kK], p[kV], p[kO], p[kGate], p[kUp], p[kDown], inNorm[l], postNorm[l]};
  }
  pack.embed = embed;
  pack.lmHead = lmHead;
  pack.screenHead = screen;
  pack.finalNorm = finalNorm;
  pack.topology = topology;

  if (device) {
    pack.buffer = pack.addr;
    pack.residency = true;
    qx11PackRequestResidency(pack, asyncResidency);
  }
  return pack;
}

}  // namespace qx11
