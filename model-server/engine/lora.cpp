#include "model-server/engine/lora.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "model-server/engine/bf16.hpp"
#include "model-server/engine/cpu_kernels.hpp"
#include "model-server/engine/qx11_error.hpp"

namespace qx11 {
namespace {

namespace json = boost::json;

[[noreturn]] void die(const std::string& m) { qx11Fail("qx-lora", m); }

struct StEntry {
  uint64_t dataBegin = 0, dataBytes = 0;
  std::vector<int64_t> shape;
};

const char* kModuleNames[7] = {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                               "mlp.gate_proj",    "mlp.up_proj",      "mlp.down_proj"};

bool asUnsigned(const json::value& v, uint64_t& out) {
  if (v.is_uint64()) return out = v.get_uint64(), true;
  if (v.is_int64() && v.get_int64() >= 0) return out = static_cast<uint64_t>(v.get_int64()), true;
  return false;
}

double asDouble(const json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return 0;
}

struct Mapping {
  void* addr = MAP_FAILED;
  size_t len = 0;
  ~Mapping() {
    if (addr != MAP_FAILED) ::munmap(addr, len);
  }
};

}  // namespace

void QxLora::load(const std::string& weightsPath, const std::string& manifestPath, CpuDevice*, uint32_t layers,
                  uint32_t hidden, uint32_t inter, uint32_t qDim, uint32_t kvDim) {
  std::ifstream mf(manifestPath, std::ios::binary);
  if (!mf) die("cannot read manifest");
  std::stringstream ss;
  ss << mf.rdbuf();
  boost::system::error_code ec;
  json::value manifest = json::parse(ss.str(), ec);
  const json::object* mo = ec ? nullptr : manifest.if_object();
  const json::value* schema = mo ? mo->if_contains("schema") : nullptr;
  if (!schema || !schema->is_string() || schema->get_string() != kLoraSchema) die("manifest schema");
  const json::value* rankV = mo->if_contains("rank");
  const json::value* alphaV = mo->if_contains("alpha");
  const json::value* modulesV = mo->if_contains("modules");
  uint64_t r = 0, mods = 0;
  if (!rankV || !asUnsigned(*rankV, r) || r == 0 || r > 4096) die("manifest rank");
  const double alpha = alphaV ? asDouble(*alphaV) : 0.0;
  if (!modulesV || !asUnsigned(*modulesV, mods) || mods != uint64_t{layers} * 7) die("manifest module count");
  rank = static_cast<uint32_t>(r);
  scale = static_cast<float>(alpha / static_cast<double>(r));

  const int fd = ::open(weightsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open safetensors");
  struct stat st {};
  Mapping map;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    map.len = static_cast<size_t>(st.st_size);
    map.addr = ::mmap(nullptr, map.len, PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  if (map.addr == MAP_FAILED) die("mmap safetensors");
  const uint8_t* base = static_cast<const uint8_t*>(map.addr);
  uint64_t n = 0;
  if (map.len < 8) die("safetensors header out of file");
  std::memcpy(&n, base, 8);
  if (n > map.len - 8) die("safetensors header out of file");
  json::value header = json::parse(json::string_view(reinterpret_cast<const char*>(base + 8), n), ec);
  if (ec || !header.is_object()) die("safetensors header parse");
  const uint64_t dataStart = 8 + n, dataLen = map.len - dataStart;
  std::map<std::string, StEntry> entries;
  for (const auto& kv : header.get_object()) {
    const std::string key(kv.key());
    if (key.rfind("__", 0) == 0) continue;
    const json::object* t = kv.value().if_object();
    const json::value* dtype = t ? t->if_contains("dtype") : nullptr;
    if (!dtype || !dtype->is_string() || dtype->get_string() != "F32") die("lora dtype not F32");
    const json::value* shape = t->if_contains("shape");
    const json::value* offsets = t->if_contains("data_offsets");
    StEntry e;
    uint64_t elements = 1;
    bool ok = shape && shape->is_array() && offsets && offsets->is_array() && offsets->get_array().size() == 2;
    if (ok) {
      for (const auto& d : shape->get_array()) {
        uint64_t v = 0;
        ok = ok && asUnsigned(d, v) && v < (1ull << 31);
        e.shape.push_back(static_cast<int64_t>(v));
        elements *= v;
        ok = ok && elements < (1ull << 40);
      }
      uint64_t b = 0, end = 0;
      ok = ok && asUnsigned(offsets->get_array()[0], b) && asUnsigned(offsets->get_array()[1], end) && b <= end &&
           end <= dataLen && end - b == elements * 4;
      e.dataBegin = b;
      e.dataBytes = end - b;
    }
    // A range outside the data section or a length that disagrees with the shape
    // would read past the mapping: refuse it by name.
    if (!ok) qx11Fail("qx-lora", "lora tensor data out of range", key);
    entries.emplace(key, std::move(e));
  }
  const uint32_t ins[7] = {hidden, hidden, hidden, qDim, hidden, hidden, inter};
  const uint32_t outs[7] = {qDim, kvDim, kvDim, hidden, inter, inter, hidden};
  uint64_t total = 0;
  for (int s = 0; s < 7; ++s) total += uint64_t{rank} * 4 * (ins[s] + outs[s]);
  total *= layers;
  std::vector<float> staging(total / 4);
  uint64_t at = 0;
  modules.clear();
  for (uint32_t l = 0; l < layers; ++l) {
    for (uint32_t s = 0; s < 7; ++s) {
      const std::string stem = "model.layers." + std::to_string(l) + "." + kModuleNames[s];
      auto ia = entries.find(stem + ".lora_A");
      auto ib = entries.find(stem + ".lora_B");
      if (ia == entries.end() || ib == entries.end()) qx11Fail("qx-lora", "missing lora tensor", stem);
      const auto& A = ia->second.shape;
      const auto& B = ib->second.shape;
      if (A.size() != 2 || B.size() != 2 || A[0] != rank || A[1] != ins[s] || B[0] != outs[s] || B[1] != rank) {
        qx11Fail("qx-lora", "lora geometry mismatch", stem);
      }
      QxLoraModule m{ins[s], outs[s], at, 0};
      std::memcpy(reinterpret_cast<uint8_t*>(staging.data()) + at, base + dataStart + ia->second.dataBegin, ia->second.dataBytes);
      at += ia->second.dataBytes;
      m.bOffset = at;
      std::memcpy(reinterpret_cast<uint8_t*>(staging.data()) + at, base + dataStart + ib->second.dataBegin, ib->second.dataBytes);
      at += ib->second.dataBytes;
      modules[l * 7 + s] = m;
    }
  }
  if (at != total) die("lora byte accounting");
  buffer = CpuBuffer(total);
  std::memcpy(buffer.data(), staging.data(), total);
  loaded = true;
  source = weightsPath;
  std::fprintf(stderr, "qx-lora: modules=%zu layers=%u rank=%u alpha=%.1f scale=%.4f bytes=%llu source=%s\n",
               modules.size(), layers, rank, alpha, static_cast<double>(scale), static_cast<unsigned long long>(total),
               source.c_str());
}

void QxLora::roundToBf16() {
  uint32_t* w = buffer.as<uint32_t>();
  for (size_t i = 0; i < buffer.size() / 4; ++i) {
    const uint32_t b = w[i];
    if (((b >> 23) & 0xFF) == 0xFF) continue;
    w[i] = (b + ((b >> 16) & 1) + 0x7FFF) & 0xFFFF0000u;
  }
  source += " (bf16-rounded)";
}

void qx11LoraRefAdd(const QxLora& adapter, uint32_t layer, uint32_t module, const uint16_t* x, uint32_t rows, float* y) {
  auto it = adapter.modules.find(layer * 7 + module);
  if (adapter.modules.empty() || it == adapter.modules.end()) qx11Fail("qx11-lora-ref", "adapter module missing");
  const QxLoraModule& m = it->second;
  const float* A = reinterpret_cast<const float*>(adapter.buffer.data() + (m.aOffset & ~uint64_t{3}));
  const float* B = reinterpret_cast<const float*>(adapter.buffer.data() + (m.bOffset & ~uint64_t{3}));
  const uint32_t R = adapter.rank;
  std::vector<double> t(R);
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t r = 0; r < R; ++r) {
      double s = 0;
      for (uint32_t c = 0; c < m.inDim; ++c) s += double(A[size_t{r} * m.inDim + c]) * double(bf16ToF32(x[size_t{i} * m.inDim + c]));
      t[r] = s;
    }
    for (uint32_t j = 0; j < m.outDim; ++j) {
      double s = 0;
      for (uint32_t r = 0; r < R; ++r) s += double(B[size_t{j} * R + r]) * t[r];
      const double updated = double(y[i + size_t{rows} * j]) + s * double(adapter.scale);
      y[i + size_t{rows} * j] = static_cast<float>(updated);
    }
  }
}

void qx11LoraAddRows(CpuDevice& device, const QxLora& adapter, uint32_t layer, uint32_t module, const float* x,
                     uint32_t rows, float* out, size_t stride, const char* prefix, const char* missingMessage) {
  auto it = adapter.modules.find(layer * 7 + module);
  if (it == adapter.modules.end()) qx11Fail(prefix, missingMessage);
  const QxLoraModule& m = it->second;
  const float* A = adapter.a(m);
  const float* B = adapter.b(m);
  const uint32_t R = adapter.rank;
  device.parallelFor(rows, [&](size_t r0, size_t r1) {
    std::vector<float> t(R);
    for (size_t i = r0; i < r1; ++i) {
      for (uint32_t r = 0; r < R; ++r) t[r] = dotF32(A + size_t{r} * m.inDim, x + i * m.inDim, m.inDim);
      float* y = out + i * stride;
      for (uint32_t j = 0; j < m.outDim; ++j) y[j] += adapter.scale * dotF32(B + size_t{j} * R, t.data(), R);
    }
  });
}

}  // namespace qx11
