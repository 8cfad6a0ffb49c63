#include "model-server/instant/pack_readers.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstring>
#include <new>

#include "model-server/engine/bf16.hpp"

namespace qx11 {

namespace json = boost::json;

uint64_t StTensor::elementBytes() const {
  if (dtype == "F32") return 4;
  if (dtype == "BF16" || dtype == "F16") return 2;
  return 0;
}

uint64_t StTensor::elementCount() const {
  if (shape.empty()) return 0;
  unsigned __int128 n = 1;
  for (uint64_t d : shape) {
    n *= d < 2 ? 1 : d;
    if (n > UINT64_MAX / 8) return UINT64_MAX;  // no real payload holds this many
  }
  return static_cast<uint64_t>(n);
}

namespace {

bool unsignedValue(const json::value& v, uint64_t& out) {
  if (v.is_uint64()) {
    out = v.get_uint64();
    return true;
  }
  if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<uint64_t>(v.get_int64());
    return true;
  }
  return false;
}

bool unsignedArray(const json::value* v, std::vector<uint64_t>& out) {
  if (v == nullptr || !v->is_array()) return false;
  out.clear();
  for (const auto& x : v->get_array()) {
    uint64_t u;
    if (!unsignedValue(x, u)) return false;
    out.push_back(u);
  }
  return true;
}

}  // namespace

bool StFile::open(const std::string& path, std::string& error) {
  close();
  const auto fail = [&](const char* what) {
    close();
    error = path + what;
    return false;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(": cannot open");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 8) {
    ::close(fd);
    return fail(": shorter than a safetensors header");
  }
  length_ = static_cast<uint64_t>(st.st_size);
  void* m = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);  // the mapping keeps the file
  if (m == MAP_FAILED) return fail(": mmap failed");
  base_ = static_cast<const uint8_t*>(m);
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | base_[i];
  if (n == 0 || n > length_ - 8) return fail(": header length outside the file");
  json::value header;
  try {
    header = json::parse(json::string_view(reinterpret_cast<const char*>(base_ + 8), n));
  } catch (const std::exception&) {
    return fail(": header is not a JSON object");
  }
  if (!header.is_object()) return fail(": header is not a JSON object");
  for (const auto& [key, value] : header.get_object()) {
    if (key.starts_with("__")) continue;
    if (!value.is_object()) return fail(": tensor entry is not an object");
    const json::object& o = value.get_object();
    StTensor t;
    const json::value* dtype = o.if_contains("dtype");
    if (dtype == nullptr || !dtype->is_string()) return fail(": tensor without a dtype");
    t.dtype = std::string(dtype->get_string());
    if (!unsignedArray(o.if_contains("shape"), t.shape)) return fail(": tensor without a shape");
    std::vector<uint64_t> offsets;
    if (!unsignedArray(o.if_contains("data_offsets"), offsets) || offsets.size() != 2) {
      return fail(": tensor without data_offsets");
    }
    const uint64_t b = offsets[0], e = offsets[1];
    // 128-bit sums: offsets near 2^64 must not wrap back inside the file.
    const unsigned __int128 dataOffset = static_cast<unsigned __int128>(8) + n + b;
    const uint64_t byteLength = e < b ? 0 : e - b;
    if (dataOffset + byteLength > length_ || e > length_) return fail(": tensor payload outside the file");
    t.dataOffset = static_cast<uint64_t>(dataOffset);
    t.byteLength = byteLength;
    entries_.emplace_back(std::string(key), std::move(t));
  }
  return true;
}

void StFile::close() {
  entries_.clear();
  if (base_ != nullptr) ::munmap(const_cast<uint8_t*>(base_), length_);
  base_ = nullptr;
  length_ = 0;
}

const StTensor* StFile::find(const std::string& name) const {
  for (const auto& [key, t] : entries_) {
    if (key == name) return &t;
  }
  return nullptr;
}

bool StFile::asF32(const StTensor& t, std::vector<float>& values) const {
  const uint64_t eb = t.elementBytes();
  const uint64_t count = t.elementCount();
  if (eb == 0 || count == UINT64_MAX || t.byteLength != count * eb) return false;
  const uint8_t* p = base_ + t.dataOffset;
  values.resize(count);
  if (t.dtype == "F32") {
    std::memcpy(values.data(), p, count * 4);
    return true;
  }
  for (uint64_t i = 0; i < count; ++i) {
    uint16_t h;
    std::memcpy(&h, p + 2 * i, 2);
    values[i] = t.dtype == "BF16" ? bf16ToF32(h) : f16ToF32(h);
  }
  return true;
}

const char* const kInstantProjections[7] = {"q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "up_proj",
                                            "down_proj"};

namespace {

uint64_t roundUp64(uint64_t n) { return (n + 63) / 64 * 64; }

// Writes a tensor's elements as bf16: BF16 copied, F32 rounded, F16 widened then rounded.
void writeBf16(const StFile& file, const StTensor& t, uint8_t* dst) {
  // The caller checked the payload against the shape, so the conversion succeeds; bf16
  // widened and rounded again is the same bits.
  std::vector<float> values;
  file.asF32(t, values);
  for (size_t i = 0; i < values.size(); ++i) {
    const uint16_t h = f32ToBf16(values[i]);
    std::memcpy(dst + 2 * i, &h, 2);
  }
}

}  // namespace

bool loadLora(Qx11InstantVisual& v, const std::string& path, uint32_t layers, uint32_t ffnWidth, uint32_t queryWidth,
              uint32_t kvWidth, std::string& error) {
  StFile file;
  if (!file.open(path, error)) return false;
  const uint32_t hidden = 2048;
  const uint32_t inWidths[7] = {hidden, hidden, hidden, queryWidth, hidden, hidden, ffnWidth};
  const uint32_t outWidths[7] = {queryWidth, kvWidth, kvWidth, hidden, ffnWidth, ffnWidth, hidden};
  struct Pending {
    const StTensor* a;
    const StTensor* b;
  };
  std::vector<Pending> pending;
  std::vector<Qx11InstantVisual::Adapter> adapters;
  uint64_t rank = 0, cursor = 0;
  for (uint32_t layer = 0; layer < layers; ++layer) {
    for (int p = 0; p < 7; ++p) {
      const std::string name = "layers." + std::to_string(layer) + "." + kInstantProjections[p] + ".lora_";
      const StTensor* a = file.find(name + "A");
      const StTensor* b = file.find(name + "B");
      if (a == nullptr || b == nullptr) {
        error = path + ": " + name + "A/B is not in the pack";
        return false;
      }
      const uint64_t r = a->shape.empty() ? 0 : a->shape[0];
      if (a->shape.size() != 2 || b->shape.size() != 2 || a->shape[1] != inWidths[p] || b->shape[0] != outWidths[p] ||
          b->shape[1] != r) {
        error = path + ": " + name + "A/B disagree with the adapter geometry";
        return false;
      }
      if (a->elementBytes() == 0 || b->elementBytes() == 0) {
        error = path + ": " + name + "A/B dtype is neither BF16 nor F32";
        return false;
      }
      // The payload must hold what the shape says, or packing would read past it.
      if (a->byteLength != r * inWidths[p] * a->elementBytes() || b->byteLength != outWidths[p] * r * b->elementBytes()) {
        error = path + ": " + name + "A/B payload does not match its shape";
        return false;
      }
      if (adapters.empty()) rank = r;
      if (r != rank) {
        error = path + ": adapter rank differs between projections";
        return false;
      }
      Qx11InstantVisual::Adapter rec;
      rec.inWidth = inWidths[p];
      rec.outWidth = outWidths[p];
      rec.aOffset = roundUp64(cursor);
      rec.bOffset = roundUp64(rec.aOffset + uint64_t{rec.inWidth} * r * 2);
      cursor = rec.bOffset + uint64_t{rec.outWidth} * r * 2;
      adapters.push_back(rec);
      pending.push_back({a, b});
    }
  }
  if (rank < 1 || rank > 256) {
    error = path + ": adapter rank " + std::to_string(rank) + " is outside 1..256";
    return false;
  }
  const uint64_t bytes = roundUp64(cursor);
  std::shared_ptr<ki::Buffer> buffer;
  try {
    buffer = ki::Buffer::owned(bytes, "instant.adapters");
  } catch (const std::bad_alloc&) {
    error = "instant adapter: device buffer allocation of " + std::to_string(bytes) + " bytes failed";
    return false;
  }
  for (size_t i = 0; i < adapters.size(); ++i) {
    writeBf16(file, *pending[i].a, buffer->contents() + adapters[i].aOffset);
    writeBf16(file, *pending[i].b, buffer->contents() + adapters[i].bOffset);
  }
  v.adapters = std::move(adapters);
  v.adapterBuffer = std::move(buffer);
  v.adapterRank = static_cast<uint32_t>(rank);
  v.adapterScale = 1.0f;
  return true;
}

namespace {

struct InjectorTensor {
  const char* name;
  uint64_t elements;
};
constexpr InjectorTensor kInjectorTensors[] = {
    {"injector.z_in.weight", 131072},     {"injector.z_in.bias", 2048},       {"injector.z_pos", 262144},
    {"injector.t_mlp.0.weight", 524288},  {"injector.t_mlp.0.bias", 2048},    {"injector.t_mlp.2.weight", 4194304},
    {"injector.t_mlp.2.bias", 2048},      {"injector.seam_proj.weight", 4194304},
    {"injector.seam_proj.bias", 2048},    {"x0_mean", 262144},                {"x0_std", 262144},
};

bool takeInjector(const StFile& file, const std::string& name, uint64_t& offset, std::vector<float>& dest,
                  uint64_t expected, std::string& error) {
  const StTensor* t = file.find(name);
  if (t == nullptr) {
    error = "injector pack holds no " + name;
    return false;
  }
  const uint64_t count = t->elementCount();
  if (count != expected) {
    error = "injector pack: " + name + " holds " + std::to_string(count) + " elements, this build reads " +
            std::to_string(expected);
    return false;
  }
  std::vector<float> values;
  if (!file.asF32(*t, values)) {
    error = "injector pack: " + name + " is not readable as fp32";
    return false;
  }
  offset = dest.size();
  dest.insert(dest.end(), values.begin(), values.end());
  return true;
}

}  // namespace

bool loadInjector(Qx11InstantVisual& v, const std::string& path, std::string& error) {
  StFile file;
  if (!file.open(path, error)) return false;
  v.injector.clear();
  uint64_t offsets[11] = {};
  for (size_t i = 0; i < 11; ++i) {
    if (!takeInjector(file, kInjectorTensors[i].name, offsets[i], v.injector, kInjectorTensors[i].elements, error)) {
      return false;
    }
  }
  for (size_t i = 0; i < 9; ++i) v.injectorOffsets[i] = offsets[i];
  v.x0Mean.assign(v.injector.begin() + static_cast<std::ptrdiff_t>(offsets[9]),
                  v.injector.begin() + static_cast<std::ptrdiff_t>(offsets[10]));
  v.x0Std.assign(v.injector.begin() + static_cast<std::ptrdiff_t>(offsets[10]), v.injector.end());
  v.injector.resize(offsets[9]);
  return true;
}

bool loadCodecStatistics(const std::string& dir, CodecStatistics& out, std::string& error) {
  const std::string path = dir + "/codebook.safetensors";
  StFile file;
  if (!file.open(path, error)) return false;
  const StTensor* codebook = file.find("codebook_f32");
  if (codebook == nullptr) codebook = file.find("codebook");
  const StTensor* mean = file.find("lat_mean");
  const StTensor* stdev = file.find("lat_std");
  const StTensor* mask = file.find("mask_emb");
  if (codebook == nullptr || mean == nullptr || stdev == nullptr || mask == nullptr) {
    error = path + ": the codebook, latent statistics and mask embedding are required";
    return false;
  }
  out.rows = codebook->shape.empty() ? 0 : codebook->shape[0];
  if (codebook->shape.size() < 2 || out.rows == 0 || codebook->shape[1] != 64 || mean->elementCount() != 64 ||
      stdev->elementCount() != 64 || mask->elementCount() != 64) {
    error = path + ": geometry is not a 64-wide codebook with its statistics";
    return false;
  }
  if (!file.asF32(*codebook, out.codebook) || !file.asF32(*mean, out.latMean) || !file.asF32(*stdev, out.latStd) ||
      !file.asF32(*mask, out.maskEmbedding)) {
    error = path + ": a random-state tensor is not readable as fp32";
    return false;
  }
  return true;
}

}  // namespace qx11
