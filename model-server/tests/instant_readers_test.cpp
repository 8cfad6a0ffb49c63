// The instant pipeline's own pack file readers: StFile refusals, element conversion, the
// adapter packing (offsets and bf16 bits), the injector layout and the codebook statistics.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "model-server/engine/bf16.hpp"
#include "model-server/instant/pack_readers.hpp"
#include "model-server/testing/safetensors_gen.hpp"
#include "model-server/tests/test_support.hpp"

namespace qx11 {
namespace {

namespace fs = std::filesystem;
using testgen::SafetensorsTensor;

void writeBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(OrnInstantReaders, StFileRefusals) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "f.safetensors").string();
  const struct {
    const char* what;
    std::string bytes;
    const char* suffix;  // "" = opens
  } cases[] = {
      {"8 bytes", std::string(8, '\0'), ": shorter than a safetensors header"},
      {"header length 0", std::string(10, '\0'), ": header length outside the file"},
      {"header past the end", testgen::rawSafetensorsBytes("{}", 0).replace(0, 1, "\x03"),
       ": header length outside the file"},
      {"array", testgen::rawSafetensorsBytes("[1]", 0), ": header is not a JSON object"},
      {"broken JSON", testgen::rawSafetensorsBytes("{\"a\":", 0), ": header is not a JSON object"},
      {"entry not an object", testgen::rawSafetensorsBytes(R"({"t":5})", 0), ": tensor entry is not an object"},
      {"no dtype", testgen::rawSafetensorsBytes(R"({"t":{"shape":[1],"data_offsets":[0,4]}})", 4),
       ": tensor without a dtype"},
      {"negative dimension", testgen::rawSafetensorsBytes(R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4),
       ": tensor without a shape"},
      {"three offsets", testgen::rawSafetensorsBytes(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}})", 8),
       ": tensor without data_offsets"},
      {"payload past the end", testgen::rawSafetensorsBytes(R"({"t":{"dtype":"F32","shape":[8],"data_offsets":[0,32]}})", 8),
       ": tensor payload outside the file"},
      // Offsets near 2^64 must not wrap around into the file.
      {"wrapping offsets",
       testgen::rawSafetensorsBytes(
           R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[18446744073709551615,18446744073709551615]}})", 8),
       ": tensor payload outside the file"},
      {"metadata skipped",
       testgen::rawSafetensorsBytes(R"({"__metadata__":{"a":"b"},"__x":7,"t":{"dtype":"I8","shape":[],"data_offsets":[2,1]}})", 2),
       ""},
  };
  StFile file;
  std::string err;
  EXPECT_FALSE(file.open((dir.path() / "absent").string(), err));
  EXPECT_EQ(err, (dir.path() / "absent").string() + ": cannot open");
  for (const auto& c : cases) {
    writeBytes(path, c.bytes);
    err.clear();
    const bool ok = file.open(path, err);
    if (*c.suffix == '\0') {
      EXPECT_TRUE(ok) << c.what << ": " << err;
    } else {
      EXPECT_FALSE(ok) << c.what;
      EXPECT_EQ(err, path + c.suffix) << c.what;
      EXPECT_TRUE(file.entries().empty()) << c.what;
    }
  }
  // Reversed offsets read as an empty payload, which no conversion accepts.
  ASSERT_EQ(file.entries().size(), 1u);
  EXPECT_EQ(file.entries()[0].second.byteLength, 0u);
}

TEST(OrnInstantReaders, ElementCountsAndConversions) {
  const std::pair<std::vector<uint64_t>, uint64_t> counts[] = {
      {{2048, 1, 64}, 131072}, {{}, 0}, {{0}, 1}, {{3, 0, 5}, 15}, {{7}, 7}};
  for (const auto& [shape, n] : counts) EXPECT_EQ((StTensor{"F32", shape, 0, 0}.elementCount()), n);

  testing_support::TempDir dir;
  const fs::path path = dir.path() / "c.safetensors";
  // F16 bit patterns: smallest subnormal, -infinity, a NaN, 1.5.
  const uint16_t f16[] = {0x0001, 0xFC00, 0x7E01, 0x3E00};
  const uint16_t bf16[] = {0x3F80, 0xC0A0};  // 1.0, -5.0
  testgen::writeSafetensors(
      path, {SafetensorsTensor{"h", "F16", {4}, std::string(reinterpret_cast<const char*>(f16), 8)},
             SafetensorsTensor{"b", "BF16", {2}, std::string(reinterpret_cast<const char*>(bf16), 4)},
             testgen::f32Tensor("f", {1, 2}, {0.25f, -3e38f}), testgen::i32Tensor("i", {1}, {5}),
             SafetensorsTensor{"short", "F32", {3}, std::string(8, '\0')}});
  StFile file;
  std::string err;
  ASSERT_TRUE(file.open(path.string(), err)) << err;
  std::vector<float> v;
  ASSERT_TRUE(file.asF32(*file.find("h"), v));
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], std::ldexp(1.0f, -24));
  EXPECT_TRUE(std::isinf(v[1]) && v[1] < 0);
  EXPECT_TRUE(std::isnan(v[2]));
  EXPECT_EQ(v[3], 1.5f);
  ASSERT_TRUE(file.asF32(*file.find("b"), v));
  EXPECT_EQ(v, (std::vector<float>{1.0f, -5.0f}));
  ASSERT_TRUE(file.asF32(*file.find("f"), v));
  EXPECT_EQ(v, (std::vector<float>{0.25f, -3e38f}));
  EXPECT_FALSE(file.asF32(*file.find("i"), v));
  EXPECT_FALSE(file.asF32(*file.find("short"), v));
}

// Adapter values exactly representable in bf16 (and f16), so the packed bits are known.
std::vector<float> adapterValues(size_t n, float seed) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>((i * 37 + 11) % 61) - 30) / 16.0f + seed;
  return v;
}

struct LoraGeometry {
  uint32_t layers = 2, ffn = 96, query = 64, kv = 32, rank = 4;
};

std::vector<SafetensorsTensor> loraTensors(const LoraGeometry& g, const char* dtypeA = "F32") {
  const uint32_t in[7] = {2048, 2048, 2048, g.query, 2048, 2048, g.ffn};
  const uint32_t out[7] = {g.query, g.kv, g.kv, 2048, g.ffn, g.ffn, 2048};
  std::vector<SafetensorsTensor> t;
  for (uint32_t l = 0; l < g.layers; ++l) {
    for (int p = 0; p < 7; ++p) {
      const std::string name = "layers." + std::to_string(l) + "." + kInstantProjections[p] + ".lora_";
      const auto a = adapterValues(size_t{g.rank} * in[p], static_cast<float>(l));
      const auto b = adapterValues(size_t{out[p]} * g.rank, 0.5f);
      const std::vector<int64_t> sa = {g.rank, in[p]}, sb = {out[p], g.rank};
      if (std::string(dtypeA) == "F16") t.push_back(testgen::f16Tensor(name + "A", sa, a));
      else t.push_back(testgen::f32Tensor(name + "A", sa, a));
      t.push_back(testgen::bf16Tensor(name + "B", sb, b));
    }
  }
  return t;
}

uint16_t packedAt(const Qx11InstantVisual& v, uint64_t byte) {
  uint16_t h;
  std::memcpy(&h, v.adapterBuffer->contents() + byte, 2);
  return h;
}

TEST(OrnInstantReaders, AdaptersPackAsBf16AtAlignedOffsets) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "lora.safetensors").string();
  LoraGeometry g;
  for (const char* dtype : {"F32", "F16"}) {
    testgen::writeSafetensors(path, loraTensors(g, dtype));
    Qx11InstantVisual v;
    v.adapterScale = 3.0f;
    std::string err;
    ASSERT_TRUE(loadLora(v, path, g.layers, g.ffn, g.query, g.kv, err)) << err;
    EXPECT_EQ(v.adapterRank, 4u);
    EXPECT_EQ(v.adapterScale, 1.0f);
    ASSERT_EQ(v.adapters.size(), 14u);
    // q_proj: A 2048x4 bf16 = 16384 bytes, B 64x4 = 512; k_proj starts at 16896 (a multiple of 64).
    EXPECT_EQ(v.adapters[0].aOffset, 0u);
    EXPECT_EQ(v.adapters[0].bOffset, 16384u);
    EXPECT_EQ(v.adapters[1].aOffset, 16896u);
    EXPECT_EQ(v.adapters[1].bOffset, 33280u);
    EXPECT_EQ(v.adapters[6].inWidth, 96u);
    EXPECT_EQ(v.adapters[6].outWidth, 2048u);
    for (const auto& a : v.adapters) {
      EXPECT_EQ(a.aOffset % 64, 0u);
      EXPECT_EQ(a.bOffset % 64, 0u);
    }
    EXPECT_EQ(v.adapterBuffer->length() % 64, 0u);
    // Layer 1's o_proj: A [4, 64] from the values written, B [2048, 4].
    const auto& rec = v.adapters[7 + 3];
    const auto a = adapterValues(4 * 64, 1.0f);
    const auto b = adapterValues(2048 * 4, 0.5f);
    for (size_t i : {size_t{0}, size_t{1}, size_t{255}}) {
      EXPECT_EQ(packedAt(v, rec.aOffset + 2 * i), f32Bits(a[i]) >> 16) << dtype << " A" << i;
    }
    for (size_t i : {size_t{0}, size_t{8191}}) EXPECT_EQ(packedAt(v, rec.bOffset + 2 * i), f32Bits(b[i]) >> 16) << "B" << i;
  }
}

TEST(OrnInstantReaders, AdapterRefusals) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "lora.safetensors").string();
  const LoraGeometry g;
  const auto drop = [](std::vector<SafetensorsTensor> t, const std::string& name) {
    std::erase_if(t, [&](const SafetensorsTensor& x) { return x.name == name; });
    return t;
  };
  auto rank257 = g;
  rank257.rank = 257;
  auto mixed = loraTensors(g);
  auto other = loraTensors(LoraGeometry{.rank = 8});
  mixed[20] = other[20], mixed[21] = other[21];  // layer 1 o_proj at rank 8
  auto ints = loraTensors(g);
  ints[2] = testgen::i32Tensor(ints[2].name, {4, 2048}, std::vector<int32_t>(4 * 2048));
  auto wrongIn = loraTensors(g);
  wrongIn[0] = testgen::f32Tensor(wrongIn[0].name, {4, 1024}, std::vector<float>(4 * 1024));
  auto shortPayload = loraTensors(g);
  shortPayload[0].bytes.resize(shortPayload[0].bytes.size() - 4);

  const struct {
    const char* what;
    std::vector<SafetensorsTensor> tensors;
    uint32_t layers;
    std::string message;
  } cases[] = {
      {"missing B", drop(loraTensors(g), "layers.1.down_proj.lora_B"), 2,
       path + ": layers.1.down_proj.lora_A/B is not in the pack"},
      {"rank 257", loraTensors(rank257), 2, path + ": adapter rank 257 is outside 1..256"},
      {"two ranks", mixed, 2, path + ": adapter rank differs between projections"},
      {"I32", ints, 2, path + ": layers.0.k_proj.lora_A/B dtype is neither BF16 nor F32"},
      {"wrong in width", wrongIn, 2, path + ": layers.0.q_proj.lora_A/B disagree with the adapter geometry"},
      {"short payload", shortPayload, 2, path + ": layers.0.q_proj.lora_A/B payload does not match its shape"},
      {"no layers", loraTensors(g), 0, path + ": adapter rank 0 is outside 1..256"},
  };
  for (const auto& c : cases) {
    testgen::writeSafetensors(path, c.tensors);
    Qx11InstantVisual v;
    std::string err;
    EXPECT_FALSE(loadLora(v, path, c.layers, g.ffn, g.query, g.kv, err)) << c.what;
    EXPECT_EQ(err, c.message) << c.what;
    EXPECT_EQ(v.adapterBuffer, nullptr) << c.what;
  }
}

TEST(OrnInstantReaders, InjectorLayoutAndStatistics) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "injector.safetensors").string();
  const std::pair<const char*, std::vector<int64_t>> shapes[] = {
      {"injector.z_in.weight", {2048, 1, 64}}, {"injector.z_in.bias", {2048}},
      {"injector.z_pos", {128, 2048}},         {"injector.t_mlp.0.weight", {2048, 256}},
      {"injector.t_mlp.0.bias", {2048}},       {"injector.t_mlp.2.weight", {2048, 2048}},
      {"injector.t_mlp.2.bias", {2048}},       {"injector.seam_proj.weight", {2048, 2048}},
      {"injector.seam_proj.bias", {2048}},     {"x0_mean", {128, 2048}},
      {"x0_std", {128, 2048}}};
  std::vector<SafetensorsTensor> tensors;
  float tag = 1;
  for (const auto& [name, shape] : shapes) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    // First value tags the tensor, the rest are small multiples of 1/8 (exact in bf16).
    std::vector<float> values(static_cast<size_t>(n));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 16) / 8.0f;
    values[0] = tag++;
    tensors.push_back(std::string(name).starts_with("x0") ? testgen::f32Tensor(name, shape, values)
                                                          : testgen::bf16Tensor(name, shape, values));
  }
  testgen::writeSafetensors(path, tensors);
  Qx11InstantVisual v;
  std::string err;
  ASSERT_TRUE(loadInjector(v, path, err)) << err;
  const uint64_t offsets[9] = {0, 131072, 133120, 395264, 919552, 921600, 5115904, 5117952, 9312256};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(v.injectorOffsets[i], offsets[i]) << i;
    EXPECT_EQ(v.injector[offsets[i]], static_cast<float>(i + 1)) << i;
  }
  EXPECT_EQ(v.injector.size(), 9314304u);
  EXPECT_EQ(v.injector[offsets[8] + 2047], 15.0f / 8.0f);
  ASSERT_EQ(v.x0Mean.size(), 262144u);
  ASSERT_EQ(v.x0Std.size(), 262144u);
  EXPECT_EQ(v.x0Mean[0], 10.0f);
  EXPECT_EQ(v.x0Std[0], 11.0f);
  EXPECT_EQ(v.x0Std[262143], 15.0f / 8.0f);

  testgen::writeSafetensors(path, {tensors[0], testgen::f32Tensor("injector.z_in.bias", {2047}, std::vector<float>(2047))});
  EXPECT_FALSE(loadInjector(v, path, err));
  EXPECT_EQ(err, "injector pack: injector.z_in.bias holds 2047 elements, this build reads 2048");
  testgen::writeSafetensors(path, {testgen::i32Tensor("injector.z_in.weight", {2048, 64}, std::vector<int32_t>(131072))});
  EXPECT_FALSE(loadInjector(v, path, err));
  EXPECT_EQ(err, "injector pack: injector.z_in.weight is not readable as fp32");
  testgen::writeSafetensors(path, {testgen::u8Tensor("other", {1}, {0})});
  EXPECT_FALSE(loadInjector(v, path, err));
  EXPECT_EQ(err, "injector pack holds no injector.z_in.weight");
}

TEST(OrnInstantReaders, CodecStatistics) {
  testing_support::TempDir dir;
  const std::string file = (dir.path() / "codebook.safetensors").string();
  std::vector<float> book(4096 * 64);
  for (size_t i = 0; i < book.size(); ++i) book[i] = static_cast<float>(i % 97) - 48.0f;
  const auto stats = [](float base) {
    std::vector<float> s(64);
    for (int i = 0; i < 64; ++i) s[i] = base + static_cast<float>(i);
    return s;
  };
  testgen::writeSafetensors(file, {testgen::bf16Tensor("codebook", {4096, 64}, std::vector<float>(4096 * 64, 7.0f)),
                                   testgen::f32Tensor("codebook_f32", {4096, 64}, book),
                                   testgen::f32Tensor("lat_mean", {64}, stats(0)),
                                   testgen::f16Tensor("lat_std", {1, 64}, stats(100)),
                                   testgen::bf16Tensor("mask_emb", {64}, stats(-64))});
  CodecStatistics s;
  std::string err;
  ASSERT_TRUE(loadCodecStatistics(dir.path().string(), s, err)) << err;
  EXPECT_EQ(s.rows, 4096u);
  EXPECT_EQ(s.codebook, book);  // codebook_f32 wins over codebook
  EXPECT_EQ(s.latMean, stats(0));
  EXPECT_EQ(s.latStd, stats(100));
  EXPECT_EQ(s.maskEmbedding, stats(-64));

  const std::string prefix = file + ": ";
  const struct {
    const char* what;
    std::vector<SafetensorsTensor> tensors;
    std::string message;
  } cases[] = {
      {"no mask", {testgen::f32Tensor("codebook", {2, 64}, std::vector<float>(128)), testgen::f32Tensor("lat_mean", {64}, stats(0)),
                   testgen::f32Tensor("lat_std", {64}, stats(0))},
       prefix + "the codebook, latent statistics and mask embedding are required"},
      {"32 wide", {testgen::f32Tensor("codebook", {4, 32}, std::vector<float>(128)), testgen::f32Tensor("lat_mean", {64}, stats(0)),
                   testgen::f32Tensor("lat_std", {64}, stats(0)), testgen::f32Tensor("mask_emb", {64}, stats(0))},
       prefix + "geometry is not a 64-wide codebook with its statistics"},
      {"one-dimensional", {testgen::f32Tensor("codebook", {64}, stats(0)), testgen::f32Tensor("lat_mean", {64}, stats(0)),
                           testgen::f32Tensor("lat_std", {64}, stats(0)), testgen::f32Tensor("mask_emb", {64}, stats(0))},
       prefix + "geometry is not a 64-wide codebook with its statistics"},
      {"integer stats", {testgen::f32Tensor("codebook", {1, 64}, stats(0)), testgen::f32Tensor("lat_mean", {64}, stats(0)),
                         testgen::i32Tensor("lat_std", {64}, std::vector<int32_t>(64)), testgen::f32Tensor("mask_emb", {64}, stats(0))},
       prefix + "a random-state tensor is not readable as fp32"},
  };
  for (const auto& c : cases) {
    testgen::writeSafetensors(file, c.tensors);
    EXPECT_FALSE(loadCodecStatistics(dir.path().string(), s, err)) << c.what;
    EXPECT_EQ(err, c.message) << c.what;
  }
  EXPECT_FALSE(loadCodecStatistics((dir.path() / "none").string(), s, err));
  EXPECT_EQ(err, (dir.path() / "none" / "codebook.safetensors").string() + ": cannot open");
}

}  // namespace
}  // namespace qx11
