#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "model-server/engine/bf16.hpp"
#include "model-server/engine/cpu_device.hpp"
#include "model-server/engine/pack.hpp"
#include "model-server/engine/qx11_error.hpp"
#include "model-server/testing/model_gen.hpp"
#include "model-server/tests/test_support.hpp"

namespace qx11 {
namespace {

using testgen::Lane;
using testgen::PackOptions;
using testgen::PackSpec;

// A smaller geometry than the tiny profile keeps the mutation table fast.
GeometryProfile microProfile() {
  GeometryProfile p = GeometryProfile::tiny();
  p.name = "micro";
  p.layers = 2;
  p.hidden = 64;
  p.inter = 128;
  p.qHeads = 1;
  p.kvHeads = 1;
  p.headDim = 64;
  p.vocab = 64;
  return p;
}

const testgen::MasterModel& micro() {
  static const auto m = testgen::MasterModel::generate(microProfile(), 11);
  return m;
}

// Loads bytes from a file and returns "ok" or the error line.
std::string loadBytes(const std::vector<uint8_t>& bytes, Qx11Pack* out = nullptr) {
  testing_support::TempDir dir;
  testgen::writeFile(dir / "p.bin", bytes);
  try {
    Qx11Pack pack = qx11LoadPack((dir / "p.bin").string(), nullptr, false);
    if (out) *out = std::move(pack);
    return "ok";
  } catch (const Qx11Error& e) {
    return e.what();
  }
}

std::string loadSpec(const PackSpec& spec, Qx11Pack* out = nullptr) {
  return loadBytes(testgen::serializePack(spec), out);
}

testgen::EntrySpec& entry(PackSpec& spec, const std::string& name) {
  for (auto& e : spec.entries) {
    if (e.name == name) return e;
  }
  throw std::runtime_error("no entry " + name);
}

void setTopology(PackSpec& spec, const std::string& json) {
  auto& t = entry(spec, "corvantis.topology");
  t.payload.assign(json.begin(), json.end());
  t.shape = {json.size()};
}

template <typename T>
void poke(std::vector<uint8_t>& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

TEST(Qx11PackLoader, ValidPacksLoadInEveryLane) {
  for (Lane lane : {Lane::bf16, Lane::q8, Lane::q4}) {
    SCOPED_TRACE(testgen::laneFile(lane));
    Qx11Pack pack;
    ASSERT_EQ(loadSpec(testgen::packSpec(micro(), lane), &pack), "ok");
    EXPECT_EQ(pack.geometry.layers, 2u);
    EXPECT_EQ(pack.layers.size(), 2u);
    EXPECT_EQ(pack.headerNote, "qx11 test pack");
    ASSERT_NE(pack.lmHead, nullptr);
    EXPECT_EQ(pack.buffer, nullptr);  // no device: no buffer, no residency
    EXPECT_FALSE(pack.residency);
    const Qx11Tensor* q = pack.layers[1].q;
    if (lane == Lane::bf16) {
      EXPECT_EQ(q->encoding, kEncRaw);
      EXPECT_EQ(pack.zeroPoint, 0);
    } else {
      EXPECT_EQ(q->encoding, lane == Lane::q8 ? kEncBlkq8 : kEncBlkq4);
      EXPECT_GT(q->codesOffset, q->offset);
      EXPECT_GT(q->scalesOffset, q->codesOffset);
      EXPECT_EQ(pack.zeroPoint, lane == Lane::q8 ? 127 : 8);
      EXPECT_EQ(pack.scaleDtype, kScaleF16);
    }
  }
}

TEST(Qx11PackLoader, RawPayloadsReadBackExactly) {
  Qx11Pack pack;
  ASSERT_EQ(loadSpec(testgen::packSpec(micro(), Lane::bf16), &pack), "ok");
  const auto& want = micro().weights.at("model.layers.1.mlp.down_proj.weight");
  const uint16_t* got = reinterpret_cast<const uint16_t*>(pack.addr + pack.layers[1].down->offset);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(bf16ToF32(got[i]), want[i]) << i;
}

TEST(Qx11PackLoader, HeaderFaults) {
  const std::vector<uint8_t> valid = testgen::serializePack(testgen::packSpec(micro(), Lane::bf16));
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
    const char* want;
  };
  const Case cases[] = {
      {"empty file", [](auto& b) { b.clear(); }, "qx11-pack: stat pack"},
      {"seven bytes", [](auto& b) { b.resize(7); }, "qx11-pack: read past end"},
      {"magic", [](auto& b) { b[0] = 'X'; }, "qx11-pack: not ZANTWGHT"},
      {"version", [](auto& b) { poke<uint32_t>(b, 8, 2); }, "qx11-pack: archive version"},
      {"header length copy", [](auto& b) { poke<uint32_t>(b, 12, 65); }, "qx11-pack: archive header lengths"},
      {"index beyond file", [](auto& b) { poke<uint64_t>(b, 24, b.size()); }, "qx11-pack: archive header lengths"},
      {"alignment", [](auto& b) { poke<uint32_t>(b, 40, 512); }, "qx11-pack: unexpected payload alignment"},
      {"note length", [](auto& b) { poke<uint32_t>(b, 44, 3); }, "qx11-pack: header fields exceed header length"},
      {"index magic", [](auto& b) { b[64 + 14] = 'X'; }, "qx11-pack: index magic"},
      {"index count", [](auto& b) { poke<uint64_t>(b, 32, 3); }, "qx11-pack: index count mismatch"},
      {"index length short", [](auto& b) { poke<uint64_t>(b, 24, 40); }, "qx11-pack: read past end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = valid;
    c.mutate(bytes);
    EXPECT_EQ(loadBytes(bytes), c.want);
  }
}

TEST(Qx11PackLoader, IndexAndCensusFaults) {
  const std::string down1 = "model.layers.1.mlp.down_proj.weight";
  struct Case {
    const char* name;
    Lane lane;
    std::function<void(PackSpec&)> mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"alignment 0 with an offset", Lane::bf16, [&](PackSpec& s) { entry(s, down1).alignment = 0; },
       "qx11-pack: payload offset not aligned"},
      {"quant flags on raw", Lane::bf16, [&](PackSpec& s) { entry(s, down1).quantFlags = 1; },
       "qx11-pack: quantization flags set on entry"},
      {"rank above 8", Lane::bf16, [&](PackSpec& s) { entry(s, down1).shape.assign(9, 1); },
       "qx11-pack: tensor rank too large"},
      {"q4 zero point 9", Lane::q4, [&](PackSpec& s) { entry(s, down1).zeroPoint = 9; },
       "qx11-pack: blkq4 zero point must be 0, 7 or 8"},
      {"q8 zero point 5", Lane::q8, [&](PackSpec& s) { entry(s, down1).zeroPoint = 5; },
       "qx11-pack: blkq8 zero point must be 0 or 127"},
      {"blkq block size", Lane::q8, [&](PackSpec& s) { entry(s, down1).blockSize = 64; },
       "qx11-pack: blkq index fields deviate from the contract"},
      {"duplicate name", Lane::bf16, [&](PackSpec& s) { s.entries.push_back(entry(s, down1)); },
       "qx11-pack: duplicate tensor (" + down1 + ")"},
      {"layer 01 beside layer 1", Lane::bf16,
       [&](PackSpec& s) {
         auto e = entry(s, "model.layers.1.mlp.up_proj.weight");
         e.name = "model.layers.01.mlp.up_proj.weight";
         s.entries.push_back(e);
       },
       "qx11-pack: duplicate projection (model.layers.01.mlp.up_proj.weight)"},
      {"q norm", Lane::bf16,
       [&](PackSpec& s) {
         auto e = entry(s, "model.layers.0.input_layernorm.weight");
         e.name = "model.layers.0.self_attn.q_norm.weight";
         s.entries.push_back(e);
       },
       "qx11-pack: q/k norms present: wrong model family (model.layers.0.self_attn.q_norm.weight)"},
      {"layer out of range", Lane::bf16,
       [&](PackSpec& s) { entry(s, down1).name = "model.layers.2.self_attn.q_proj.weight"; },
       "qx11-pack: layer index out of range (model.layers.2.self_attn.q_proj.weight)"},
      {"unknown layer tensor", Lane::bf16, [&](PackSpec& s) { entry(s, down1).name = "model.layers.1.mlp.odd"; },
       "qx11-pack: unknown layer tensor (model.layers.1.mlp.odd)"},
      {"unknown tensor", Lane::bf16, [&](PackSpec& s) { entry(s, down1).name = "extra.weight"; },
       "qx11-pack: unknown tensor (extra.weight)"},
      {"projection missing", Lane::bf16,
       [&](PackSpec& s) {
         s.entries.erase(std::find_if(s.entries.begin(), s.entries.end(), [&](auto& e) { return e.name == down1; }));
       },
       "qx11-pack: projection missing (layer 1)"},
      {"untied without head", Lane::bf16,
       [&](PackSpec& s) {
         s.entries.erase(std::find_if(s.entries.begin(), s.entries.end(),
                                      [&](auto& e) { return e.name == "lm_head.weight"; }));
       },
       "qx11-pack: lm_head.weight missing (untied)"},
      {"topology missing", Lane::bf16, [&](PackSpec& s) { s.entries.erase(s.entries.begin()); },
       "qx11-pack: corvantis.topology missing"},
      {"topology not JSON", Lane::bf16, [&](PackSpec& s) { setTopology(s, "{\"layers\":"); },
       "qx11-pack: topology JSON parse"},
      {"topology not an object", Lane::bf16, [&](PackSpec& s) { setTopology(s, "[1]"); },
       "qx11-pack: topology not an object"},
      {"topology short sha", Lane::bf16,
       [&](PackSpec& s) {
         std::string t = testgen::topologyJson(microProfile(), false, false, false);
         t.replace(t.find(std::string(64, 'a')), 64, "abc");
         setTopology(s, t);
       },
       "qx11-pack: topology sourceSha256 not sha256"},
      {"topology scaleDtype f32", Lane::bf16,
       [&](PackSpec& s) {
         std::string t = testgen::topologyJson(microProfile(), false, false, false);
         t.insert(t.size() - 1, ",\"scaleDtype\":\"float32\"");
         setTopology(s, t);
       },
       "qx11-pack: topology scaleDtype must be \"float16\" when present"},
      {"projection shape", Lane::bf16, [&](PackSpec& s) { entry(s, down1).shape = {64, 64}; },
       "qx11-pack: projection shape (" + down1 + ")"},
      {"norm shape", Lane::bf16,
       [&](PackSpec& s) { entry(s, "model.layers.0.input_layernorm.weight").shape = {32}; },
       "qx11-pack: layer norm shape (model.layers.0.input_layernorm.weight)"},
      {"trailing bytes", Lane::bf16, [&](PackSpec& s) { s.trailingBytes = 10; },
       "qx11-pack: file does not end at last payload"},
      {"payload overlap", Lane::bf16, [&](PackSpec& s) { entry(s, down1).offsetOverride = 4096 * 3; },
       "qx11-pack: payload overlap"},
      {"dirty directory padding", Lane::q8,
       [&](PackSpec& s) {
         auto& e = entry(s, down1);
         auto [rows, cols] = micro().shapes.at(down1);
         testgen::BlkqFrameOptions opt;
         opt.dirtyPadding = true;
         std::vector<uint8_t> codes(rows * cols, 127), scales(rows * cols / 32 * 2, 0);
         e.payload = testgen::blkqFrame({"codes", "uint8", {rows, cols}, codes},
                                        {"scales", "float16", {rows, cols / 32}, scales}, opt);
       },
       "qx11-pack: blkq dir padding not zero (" + down1 + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackSpec spec = testgen::packSpec(micro(), c.lane);
    c.mutate(spec);
    const std::string got = loadSpec(spec);
    if (c.want == "qx11-pack: payload overlap") {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(Qx11PackLoader, AcceptedVariants) {
  const std::string down1 = "model.layers.1.mlp.down_proj.weight";
  {
    SCOPED_TRACE("q8 zero point 0 is kept as 127");
    PackSpec s = testgen::packSpec(micro(), Lane::q8);
    for (auto& e : s.entries) {
      if (e.encoding == kEncBlkq8) e.zeroPoint = 0;
    }
    Qx11Pack pack;
    ASSERT_EQ(loadSpec(s, &pack), "ok");
    EXPECT_EQ(pack.layers[0].q->zeroPoint, 127);
  }
  {
    SCOPED_TRACE("q4 zero point 0 is kept as 7");
    PackOptions opt;
    opt.q4ZeroPoint = 7;
    PackSpec s = testgen::packSpec(micro(), Lane::q4, opt);
    for (auto& e : s.entries) {
      if (e.encoding == kEncBlkq4) e.zeroPoint = 0;
    }
    Qx11Pack pack;
    ASSERT_EQ(loadSpec(s, &pack), "ok");
    EXPECT_EQ(pack.zeroPoint, 7);
  }
  {
    SCOPED_TRACE("tied without lm_head");
    PackOptions opt;
    opt.tiedEmbeddings = true;
    Qx11Pack pack;
    ASSERT_EQ(loadSpec(testgen::packSpec(micro(), Lane::bf16, opt), &pack), "ok");
    EXPECT_EQ(pack.lmHead, nullptr);
  }
  {
    SCOPED_TRACE("screening head next to lm_head");
    PackOptions opt;
    opt.headScreen = true;
    Qx11Pack pack;
    ASSERT_EQ(loadSpec(testgen::packSpec(micro(), Lane::bf16, opt), &pack), "ok");
    EXPECT_NE(pack.screenHead, nullptr);
  }
  {
    SCOPED_TRACE("q8 with f32 scales and no topology scaleDtype");
    PackOptions opt;
    opt.scaleDtype = kScaleF32;
    Qx11Pack pack;
    ASSERT_EQ(loadSpec(testgen::packSpec(micro(), Lane::q8, opt), &pack), "ok");
    EXPECT_EQ(pack.scaleDtype, kScaleF32);
  }
  {
    SCOPED_TRACE("a gap between payloads");
    PackSpec s = testgen::packSpec(micro(), Lane::bf16);
    s.gapBefore = 4096;
    EXPECT_EQ(loadSpec(s), "ok");
  }
  {
    SCOPED_TRACE("an extra unknown plane");
    PackSpec s = testgen::packSpec(micro(), Lane::q8);
    auto& e = entry(s, down1);
    auto [rows, cols] = micro().shapes.at(down1);
    testgen::BlkqFrameOptions opt;
    opt.extraPlanes.push_back({"notes", "uint8", {16}, std::vector<uint8_t>(16, 1)});
    std::vector<uint8_t> codes(rows * cols, 127), scales(rows * cols / 32 * 2, 0);
    e.payload = testgen::blkqFrame({"codes", "uint8", {rows, cols}, codes},
                                   {"scales", "float16", {rows, cols / 32}, scales}, opt);
    EXPECT_EQ(loadSpec(s), "ok");
  }
}

TEST(Qx11PackLoader, FamilyRulesAcrossProjections) {
  {
    SCOPED_TRACE("tied with a screening head needs lm_head.weight");
    PackOptions opt;
    opt.headScreen = true;
    PackSpec s = testgen::packSpec(micro(), Lane::bf16, opt);
    s.entries.erase(std::find_if(s.entries.begin(), s.entries.end(), [](auto& e) { return e.name == "lm_head.weight"; }));
    setTopology(s, testgen::topologyJson(microProfile(), true, true, false));
    EXPECT_EQ(loadSpec(s), "qx11-pack: screening head must be f16-scale Q8 [vocab, hidden] next to lm_head.weight");
  }
  {
    SCOPED_TRACE("f32 scales with topology float16");
    PackOptions opt;
    opt.scaleDtype = kScaleF32;
    PackSpec s = testgen::packSpec(micro(), Lane::q8, opt);
    setTopology(s, testgen::topologyJson(microProfile(), false, false, true));
    EXPECT_EQ(loadSpec(s), "qx11-pack: topology scaleDtype float16 but projections are not f16-scale blkq");
  }
  {
    SCOPED_TRACE("one raw projection among q8");
    PackSpec s = testgen::packSpec(micro(), Lane::q8);
    PackSpec raw = testgen::packSpec(micro(), Lane::bf16);
    entry(s, "model.layers.1.mlp.up_proj.weight") = entry(raw, "model.layers.1.mlp.up_proj.weight");
    EXPECT_EQ(loadSpec(s), "qx11-pack: projections mix scale dtypes (model.layers.1.mlp.up_proj.weight)");
  }
}

// Random truncations and byte flips of a valid pack: every outcome is a clean load or a
// Qx11Error, never a crash or a read outside the file.
TEST(Qx11PackLoader, FuzzedPacksFailCleanly) {
  const std::vector<uint8_t> valid = testgen::serializePack(testgen::packSpec(micro(), Lane::q4));
  testgen::Prng rng(99);
  testing_support::TempDir dir;
  int failures = 0;
  for (int i = 0; i < 150; ++i) {
    auto bytes = valid;
    if (i % 3 == 0) {
      bytes.resize(rng.next() % bytes.size());
    } else {
      // Flip bytes in the header, index and first frames, where the structure lives.
      const size_t span = std::min<size_t>(bytes.size(), 64 * 1024);
      for (int k = 0; k < 1 + static_cast<int>(rng.next() % 4); ++k) bytes[rng.next() % span] ^= static_cast<uint8_t>(1 + rng.next() % 255);
    }
    testgen::writeFile(dir / "f.bin", bytes);
    try {
      Qx11Pack pack = qx11LoadPack((dir / "f.bin").string(), nullptr, false);
    } catch (const Qx11Error& e) {
      ++failures;
      EXPECT_EQ(std::string(e.what()).rfind("qx11-pack: ", 0), 0u);
    }
  }
  EXPECT_GT(failures, 50);
}

TEST(Qx11PackResidency, DeviceLoadAttachesQueuesOnce) {
  testing_support::TempDir dir;
  testgen::writeFile(dir / "p.bin", testgen::serializePack(testgen::packSpec(micro(), Lane::q8)));
  CpuDevice device(2);
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    Qx11Pack pack = qx11LoadPack((dir / "p.bin").string(), &device, async);
    EXPECT_EQ(pack.buffer, pack.addr);
    int queueA = 0, queueB = 0;
    qx11PackAttachResidency(pack, &queueA);
    qx11PackAttachResidency(pack, &queueA);
    qx11PackAttachResidency(pack, &queueB);
    EXPECT_EQ(pack.queues.size(), 2u);
    qx11PackWaitResident(pack);
    EXPECT_FALSE(pack.residencyPending);
    EXPECT_EQ(qx11PackResidentBytes(pack), pack.len);
    qx11FreePack(pack);
    EXPECT_EQ(pack.addr, nullptr);
    EXPECT_EQ(pack.fd, -1);
  }
  Qx11Pack bare = qx11LoadPack((dir / "p.bin").string(), nullptr, false);
  int queue = 0;
  try {
    qx11PackAttachResidency(bare, &queue);
    FAIL() << "attached without a residency set";
  } catch (const Qx11Error& e) {
    EXPECT_STREQ(e.what(), "qx11-pack: pack residency attach without set or queue");
  }
}

// Raw archives: the same container, 16-byte payload alignment, no census.
TEST(Qx11RawArchive, LoadsAndRefuses) {
  auto archive = [] {
    PackSpec s;
    s.payloadAlignment = 4096;
    testgen::EntrySpec topo;
    topo.name = "morvel.topology";
    topo.dtype = 6;
    topo.shape = {2};
    topo.payload = {'{', '}'};
    topo.alignment = 16;
    s.entries.push_back(topo);
    testgen::EntrySpec w;
    w.name = "visual.weight";
    w.shape = {4, 8};
    w.payload.assign(64, 0);
    w.alignment = 16;
    s.entries.push_back(w);
    auto q = testgen::packSpec(micro(), Lane::q4).entries;
    for (auto& e : q) {
      if (e.name == "model.layers.0.mlp.up_proj.weight") {
        e.name = "compact.q4";
        e.alignment = 16;
        s.entries.push_back(e);
      }
    }
    return s;
  };
  auto loadRaw = [](const PackSpec& s) -> std::string {
    testing_support::TempDir dir;
    testgen::writeFile(dir / "a.bin", testgen::serializePack(s));
    try {
      Qx11Pack p = qx11LoadRawArchive((dir / "a.bin").string(), nullptr, false);
      return p.topology ? "ok" : "no topology";
    } catch (const Qx11Error& e) {
      return e.what();
    }
  };
  EXPECT_EQ(loadRaw(archive()), "ok");
  struct Case {
    const char* name;
    std::function<void(PackSpec&)> mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"zero dimension", [](PackSpec& s) { s.entries[1].shape = {0, 8}; s.entries[1].payload.clear(); },
       "qx11-pack: zero tensor dimension"},
      {"offset 4104", [](PackSpec& s) { s.entries[1].offsetOverride = 4104; s.entries[1].alignment = 8; },
       "qx11-pack: payload offset is not 16-byte aligned (visual.weight)"},
      {"byte length", [](PackSpec& s) { s.entries[1].shape = {4, 9}; }, "qx11-pack: raw tensor byte length (visual.weight)"},
      {"not bf16", [](PackSpec& s) { s.entries[1].dtype = 6; }, "qx11-pack: raw tensor is not bf16 (visual.weight)"},
      {"no topology", [](PackSpec& s) { s.entries.erase(s.entries.begin()); }, "qx11-pack: morvel.topology missing"},
      {"f32 compact scales", [](PackSpec& s) { s.entries[2].scaleDtype = 3; },
       "qx11-pack: compact matrix scales must be float16 (compact.q4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackSpec s = archive();
    c.mutate(s);
    EXPECT_EQ(loadRaw(s), c.want);
  }
}

// A pack truncated under the loader: the warm-up read hits EOF and the process ends
// with the prefetch line, as start-up failures do.
TEST(Qx11PackResidencyDeathTest, TruncatedFileEndsThePrefetch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_support::TempDir dir;
  testgen::writeFile(dir / "p.bin", testgen::serializePack(testgen::packSpec(micro(), Lane::bf16)));
  EXPECT_EXIT(
      {
        Qx11Pack pack = qx11LoadPack((dir / "p.bin").string(), nullptr, false);
        if (::truncate((dir / "p.bin").c_str(), 4096) != 0) std::exit(3);
        // The child exits without unwinding: remove its folder now (the file stays open).
        std::filesystem::remove_all(dir.path());
        qx11PackRequestResidency(pack, false);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "qx11-pack: prefetch .*p.bin offset=4096 remaining=[0-9]+: unexpected EOF \\(errno=0\\)");
}

// Production geometry without the disk: a sparse raw pack whose payloads are holes.
TEST(Qx11PackLoader, SparseProductionPackLoads) {
  testing_support::TempDir dir;
  testgen::writeSparseModelPack(dir / "text.bin", GeometryProfile::production());
  Qx11Pack pack = qx11LoadPack((dir / "text.bin").string(), nullptr, false);
  EXPECT_EQ(pack.geometry.layers, 42u);
  EXPECT_EQ(pack.geometry.vocab, 130560u);
  EXPECT_GT(pack.len, 4'000'000'000ull);
  EXPECT_FALSE(GeometryProfile::production().sessionRefusal(pack.geometry, 4096).has_value());
  EXPECT_EQ(GeometryProfile::tiny().sessionRefusal(pack.geometry, 4096).value(),
            "pack topology does not match Corvantis 1.1 geometry");
  testgen::writeSparseModelPack(dir / "text-q4.bin", GeometryProfile::production(), Lane::q4);
  Qx11Pack q4 = qx11LoadPack((dir / "text-q4.bin").string(), nullptr, false);
  EXPECT_EQ(q4.zeroPoint, 8);
  EXPECT_LT(q4.len, 2'500'000'000ull);
}

}  // namespace
}  // namespace qx11
