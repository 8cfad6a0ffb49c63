#include <cmath>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "model-server/engine/bf16.hpp"
#include "model-server/engine/feature_engine.hpp"
#include "model-server/engine/lora.hpp"
#include "model-server/engine/qx11_error.hpp"
#include "model-server/testing/model_gen.hpp"
#include "model-server/tests/test_support.hpp"

namespace qx11 {
namespace {

using testgen::Lane;

const GeometryProfile& profile() {
  static const GeometryProfile p = [] {
    GeometryProfile g = GeometryProfile::tiny();
    g.layers = 2;
    return g;
  }();
  return p;
}

std::string loadError(const std::vector<testgen::SafeTensor>& tensors, const std::string& manifest,
                      QxLora* out = nullptr, bool metadata = true) {
  testing_support::TempDir dir;
  testgen::writeFile(dir / "a.safetensors", testgen::safetensorsBytes(tensors, metadata));
  std::ofstream(dir / "a.json") << manifest;
  const auto& p = profile();
  QxLora lora;
  try {
    lora.load((dir / "a.safetensors").string(), (dir / "a.json").string(), nullptr, p.layers, p.hidden, p.inter,
              p.qHeads * p.headDim, p.kvHeads * p.headDim);
  } catch (const Qx11Error& e) {
    return e.what();
  }
  if (out) *out = std::move(lora);
  return "ok";
}

TEST(Qx11Lora, LoadsEveryModuleWithItsScale) {
  QxLora lora;
  ASSERT_EQ(loadError(testgen::loraTensors(profile(), 16, 1), testgen::loraManifest(16, 32, 14), &lora), "ok");
  EXPECT_EQ(lora.rank, 16u);
  EXPECT_EQ(lora.scale, 2.0f);
  EXPECT_EQ(lora.modules.size(), 14u);
  const auto& p = profile();
  const uint64_t q = p.qHeads * p.headDim, kv = p.kvHeads * p.headDim;
  EXPECT_EQ(lora.buffer.size(), p.layers * 16 * 4 * (7 * p.hidden + 2 * q + 2 * kv + 3 * p.inter));
  const QxLoraModule& down1 = lora.modules.at(13);
  EXPECT_EQ(down1.inDim, p.inter);
  EXPECT_EQ(down1.outDim, p.hidden);
  EXPECT_EQ(down1.bOffset, down1.aOffset + 16 * p.inter * 4);
}

TEST(Qx11Lora, Refusals) {
  auto tensors = [] { return testgen::loraTensors(profile(), 4, 2); };
  const std::string good = testgen::loraManifest(4, 8, 14);
  struct Case {
    const char* name;
    std::function<void(std::vector<testgen::SafeTensor>&, std::string&)> mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"module count", [](auto&, std::string& m) { m = testgen::loraManifest(4, 8, 13); }, "qx-lora: manifest module count"},
      {"schema", [](auto&, std::string& m) { m = "{\"schema\":\"other\",\"rank\":4,\"alpha\":8,\"modules\":14}"; },
       "qx-lora: manifest schema"},
      {"manifest not JSON", [](auto&, std::string& m) { m = "{"; }, "qx-lora: manifest schema"},
      {"a non-adapter F16 tensor", [](auto& t, std::string&) { t.push_back({"extra", "F16", {2}, {0, 0, 0, 0}}); },
       "qx-lora: lora dtype not F32"},
      {"A one column wider", [](auto& t, std::string&) {
         t[0].shape[1] += 1;
         t[0].bytes.resize(t[0].bytes.size() + 4 * 4);
       }, "qx-lora: lora geometry mismatch (model.layers.0.self_attn.q_proj)"},
      {"missing B", [](auto& t, std::string&) { t.erase(t.begin() + 1); },
       "qx-lora: missing lora tensor (model.layers.0.self_attn.q_proj)"},
      {"data shorter than its shape", [](auto& t, std::string&) { t[2].bytes.resize(8); },
       "qx-lora: lora tensor data out of range (model.layers.0.self_attn.k_proj.lora_A)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = tensors();
    std::string m = good;
    c.mutate(t, m);
    EXPECT_EQ(loadError(t, m), c.want);
  }
  // The metadata entry is skipped whatever it holds; without it the file loads too.
  EXPECT_EQ(loadError(tensors(), good, nullptr, false), "ok");
}

// Truncated and byte-flipped safetensors files: a clean load or a clean error.
TEST(Qx11Lora, FuzzedWeightFilesFailCleanly) {
  const auto valid = testgen::safetensorsBytes(testgen::loraTensors(profile(), 2, 5));
  const std::string manifest = testgen::loraManifest(2, 4, 14);
  testgen::Prng rng(41);
  testing_support::TempDir dir;
  std::ofstream(dir / "a.json") << manifest;
  const auto& p = profile();
  int failures = 0;
  for (int i = 0; i < 80; ++i) {
    auto bytes = valid;
    if (i % 2 == 0) {
      bytes.resize(rng.next() % bytes.size());
    } else {
      // Flip bytes in the length word and the JSON header, where the structure lives.
      uint64_t headerLen = 0;
      std::memcpy(&headerLen, valid.data(), 8);
      for (int k = 0; k < 3; ++k) bytes[rng.next() % (8 + headerLen)] ^= static_cast<uint8_t>(1 + rng.next() % 255);
    }
    testgen::writeFile(dir / "a.safetensors", bytes);
    QxLora lora;
    try {
      lora.load((dir / "a.safetensors").string(), (dir / "a.json").string(), nullptr, p.layers, p.hidden, p.inter,
                p.qHeads * p.headDim, p.kvHeads * p.headDim);
    } catch (const Qx11Error& e) {
      ++failures;
      EXPECT_EQ(std::string(e.what()).rfind("qx-lora: ", 0), 0u) << e.what();
    }
  }
  EXPECT_GT(failures, 40);
}

TEST(Qx11Lora, RoundToBf16) {
  QxLora lora;
  lora.buffer = CpuBuffer(12);
  float* f = lora.buffer.as<float>();
  f[0] = std::nextafter(1.0f, 2.0f);
  f[1] = INFINITY;
  f[2] = std::nanf("");
  const uint32_t nanBits = f32Bits(f[2]);
  lora.roundToBf16();
  EXPECT_EQ(f[0], 1.0f);
  EXPECT_EQ(f[1], INFINITY);
  EXPECT_EQ(f32Bits(f[2]), nanBits);
  EXPECT_EQ(lora.source, " (bf16-rounded)");
}

// The adapter runs inside the prefill, the step and the host forward.
TEST(Qx11Lora, AdapterChangesTheForwardConsistently) {
  testing_support::TempDir dir;
  const auto& p = profile();
  const auto master = testgen::MasterModel::generate(p, 8);
  testgen::writeFile(dir / "text.bin", testgen::serializePack(testgen::packSpec(master, Lane::bf16)));
  auto loadAdapter = [&](float bScale) {
    testgen::writeFile(dir / "a.safetensors", testgen::safetensorsBytes(testgen::loraTensors(p, 8, 3, bScale)));
    std::ofstream(dir / "a.json") << testgen::loraManifest(8, 16, p.layers * 7);
    auto lora = std::make_unique<QxLora>();
    lora->load((dir / "a.safetensors").string(), (dir / "a.json").string(), nullptr, p.layers, p.hidden, p.inter,
               p.qHeads * p.headDim, p.kvHeads * p.headDim);
    return lora;
  };
  const std::vector<uint32_t> tokens = {5, 17, 300, 2, 41, 99, 7};
  auto run = [&](QxLora* adapter, bool host) {
    CpuDevice device(2);
    Qx11FeatureEngine fe;
    qx11FeatureEngineInit(fe, &device, (dir / "text.bin").string(), {1}, 64, 32, p);
    fe.session.adapter = adapter;
    std::vector<float> out(p.vocab);
    if (host) {
      qx11ForwardTokens(fe.session, tokens.data(), tokens.size(), qx11MetalAttention(fe.session), nullptr, 0);
      out = fe.session.logits;
    } else {
      qx11PrefillWide(fe.prefill, fe.step, tokens, true);
      const float* l = fe.prefill.buffers.logits.as<float>();
      out.assign(l, l + p.vocab);
    }
    return out;
  };
  const auto none = run(nullptr, false);
  auto zero = loadAdapter(0.0f);
  EXPECT_EQ(run(zero.get(), false), none) << "a zero update changes nothing";
  auto real = loadAdapter(0.2f);
  const auto withAdapter = run(real.get(), false);
  const auto hostWithAdapter = run(real.get(), true);
  double changed = 0, maxAbs = 0, hostDiff = 0;
  for (size_t i = 0; i < none.size(); ++i) {
    changed = std::max(changed, double(std::fabs(withAdapter[i] - none[i])));
    maxAbs = std::max(maxAbs, double(std::fabs(withAdapter[i])));
    hostDiff = std::max(hostDiff, double(std::fabs(withAdapter[i] - hostWithAdapter[i])));
  }
  EXPECT_GT(changed, 0.05 * maxAbs);
  EXPECT_LT(hostDiff, 0.05 * maxAbs);
}

TEST(Qx11Lora, StepChecksTheAdapterForItsMode) {
  testing_support::TempDir dir;
  const auto& p = profile();
  const auto master = testgen::MasterModel::generate(p, 8);
  testgen::writeFile(dir / "text.bin", testgen::serializePack(testgen::packSpec(master, Lane::q8)));
  CpuDevice device(1);
  Qx11Pack pack = qx11LoadPack((dir / "text.bin").string(), &device, false);
  Qx11Gemm gemm = qx11LoadGemm(&device);
  Qx11Session session;
  qx11SessionInit(session, pack, gemm, 64, p);
  QxLora lora;
  lora.rank = 65;
  session.adapter = &lora;
  auto stepError = [&](bool fold) {
    Qx11Step step;
    try {
      qx11StepInit(step, session, fold);
    } catch (const Qx11Error& e) {
      return std::string(e.what());
    }
    return std::string("ok");
  };
  EXPECT_EQ(stepError(true), "qx11-step-fused: adapter module count does not match the pack layer count");
  EXPECT_EQ(stepError(false), "qx11-lora: adapter rank outside the reference kernel's 1..64 window");
  session.adapter = nullptr;
  Qx11Step plain;
  qx11StepInit(plain, session, true);
  EXPECT_TRUE(plain.tensorOps) << "without an adapter the step takes the TensorOps lane";
}

TEST(Qx11Lora, PrefillRefusesRanksOutsideItsKernels) {
  testing_support::TempDir dir;
  const auto& p = profile();
  const auto master = testgen::MasterModel::generate(p, 8);
  testgen::writeFile(dir / "text.bin", testgen::serializePack(testgen::packSpec(master, Lane::bf16)));
  CpuDevice device(1);
  Qx11FeatureEngine fe;
  qx11FeatureEngineInit(fe, &device, (dir / "text.bin").string(), {1}, 64, 32, p);
  QxLora big;
  big.rank = 65;
  fe.session.adapter = &big;
  EXPECT_EQ(qx11PrefillWideUnsupported(fe.step).value(), "adapter rank outside 1..64");
  QxLora empty;
  empty.rank = 4;
  fe.session.adapter = &empty;
  try {
    qx11PrefillWide(fe.prefill, fe.step, {1, 2}, false);
    FAIL();
  } catch (const Qx11Error& e) {
    EXPECT_STREQ(e.what(), "qx11-prefill-wide: adapter module missing in wide prefill");
  }
}

}  // namespace
}  // namespace qx11
