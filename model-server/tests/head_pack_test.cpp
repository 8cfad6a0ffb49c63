// Head packs and multi-vector bank files: every refusal of the loader with its message,
// the accepted edge cases, and random and truncated files that must be refused cleanly.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

#include "model-server/heads/head_pack.hpp"
#include "model-server/testing/head_pack_gen.hpp"
#include "model-server/testing/model_gen.hpp"
#include "model-server/tests/test_support.hpp"

namespace qx11::orn {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

testgen::HeadPackSpec baseSpec() {
  auto s = testgen::headPackSpec({2, 4, 6}, 16, 5);
  s.bankRows = 3;
  return s;
}

std::string loadError(const fs::path& dir) {
  try {
    loadPack(dir.string());
    return "";
  } catch (const OrnFatal& e) {
    return e.what();
  }
}

json::object& reader(json::object& h) { return h["reader"].as_object(); }
json::array& tensors(json::object& h) { return h["weights"].as_object()["tensors"].as_array(); }
json::object& tensorNamed(json::object& h, const std::string& name) {
  for (auto& t : tensors(h)) {
    if (t.at("name") == name.c_str()) return t.as_object();
  }
  throw std::runtime_error("no tensor " + name);
}
json::object& headNamed(json::object& h, const std::string& name) {
  for (auto& t : h["fast_heads"].as_array()) {
    if (t.is_object() && t.at("name") == name.c_str()) return t.as_object();
  }
  throw std::runtime_error("no head " + name);
}

struct Case {
  std::string what;
  std::function<void(json::object&, const fs::path&)> mutate;
  std::string message;  // "DIR" stands for the pack folder
};

TEST(OrnHeadPack, RefusalsNameTheFirstFault) {
  const std::string hex64(64, 'a');
  const Case cases[] = {
      {"array top level", [](json::object& h, const fs::path& d) { std::ofstream(d / "head.json") << "[]"; (void)h; },
       "head.json is not an object: DIR"},
      {"schema", [](json::object& h, auto&) { h["schema"] = "corvantis.orn-heads.v2"; },
       "unsupported head schema in DIR/head.json (want corvantis.orn-heads.v1)"},
      {"no reader", [](json::object& h, auto&) { h.erase("reader"); }, "head.json has no reader geometry"},
      {"empty taps", [](json::object& h, auto&) { reader(h)["taps"] = json::array(); }, "head.json reader.taps missing"},
      {"tap 1.5", [](json::object& h, auto&) { reader(h)["taps"] = json::array{2, 1.5, 6}; },
       "head.json reader.taps must be positive integers"},
      {"tap true", [](json::object& h, auto&) { reader(h)["taps"] = json::array{2, true, 6}; },
       "head.json reader.taps must be positive integers"},
      {"width", [](json::object& h, auto&) { reader(h)["width"] = 47; }, "head.json reader.width must equal taps * hidden"},
      {"norm_eps 0", [](json::object& h, auto&) { reader(h)["norm_eps"] = 0; }, "head.json reader.norm_eps must be positive"},
      {"digest upper", [&](json::object& h, auto&) { reader(h)["text_blake3"] = "blake3:" + std::string(64, 'A'); },
       "head.json reader.text_blake3 must be blake3:<64 lowercase hex>"},
      {"digest 63", [&](json::object& h, auto&) { reader(h)["text_q8_blake3"] = "blake3:" + std::string(63, 'a'); },
       "head.json reader.text_q8_blake3 must be blake3:<64 lowercase hex>"},
      {"digest number", [&](json::object& h, auto&) { reader(h)["text_q4_blake3"] = 5; },
       "head.json reader.text_q4_blake3 must be a string"},
      {"no psi", [](json::object& h, auto&) { h["towers"].as_object().erase("psi"); }, "head.json towers.psi missing"},
      {"phi in", [](json::object& h, auto&) { h["towers"].as_object()["phi"].as_object()["in"] = 5; },
       "towers.phi.in must equal reader.width"},
      {"psi out", [](json::object& h, auto&) { h["towers"].as_object()["psi"].as_object()["out"] = 0; },
       "towers.psi.out missing"},
      {"share", [](json::object& h, auto&) { h["towers"].as_object()["psi"].as_object()["hidden"] = 8; },
       "head.json phi and psi towers must share hidden and out"},
      {"log_tau", [](json::object& h, auto&) { h["towers"].as_object()["log_tau"] = "1"; }, "head.json towers.log_tau missing"},
      {"weights file", [](json::object& h, auto&) { h["weights"].as_object()["file"] = ""; }, "head.json weights.file missing"},
      {"bytes fraction", [](json::object& h, const fs::path& d) {
         h["weights"].as_object()["bytes"] = 10;
         fs::resize_file(d / "weights.f32", 8);
       }, "head.json weights.bytes must be a float32 multiple"},
      {"bytes vs size", [](json::object& h, const fs::path& d) {
         h["weights"].as_object()["bytes"] = 12;
         fs::resize_file(d / "weights.f32", 10);
       }, "DIR/weights.f32: file size 10 != declared 12"},
      {"missing file", [](json::object& h, auto&) { h["weights"].as_object()["file"] = "nope.f32"; },
       "cannot open DIR/nope.f32: No such file or directory"},
      {"offset 32", [](json::object& h, auto&) { tensorNamed(h, "phi.b1")["offset"] = 32; },
       "tensor phi.b1 offset is not a multiple of 64 bytes"},
      {"offset negative", [](json::object& h, auto&) { tensorNamed(h, "phi.b1")["offset"] = -64; }, "tensor phi.b1 offset invalid"},
      {"shape 0", [](json::object& h, auto&) { tensorNamed(h, "phi.b1")["shape"] = json::array{0}; },
       "tensor phi.b1 shape must be positive integers"},
      {"past end", [](json::object& h, auto&) { tensorNamed(h, "phi.b1")["offset"] = 64 * 1000000; },
       "tensor phi.b1 runs past the declared weight bytes"},
      {"duplicate", [](json::object& h, auto&) { tensors(h).push_back(tensorNamed(h, "phi.b1")); },
       "duplicate tensor phi.b1 in head.json"},
      {"undeclared", [](json::object& h, auto&) { tensorNamed(h, "psi.b2")["name"] = "psi.bias"; },
       "head.json declares no tensor psi.b2"},
      {"count", [](json::object& h, auto&) { tensorNamed(h, "phi.b1")["shape"] = json::array{31}; },
       "tensor phi.b1 holds 31 floats, expected 32"},
      {"six heads", [](json::object& h, auto&) { h["fast_heads"].as_array().resize(6); },
       "head.json must declare at least the seven core fast heads"},
      {"non-object entry", [](json::object& h, auto&) {
         auto& a = h["fast_heads"].as_array();
         a.resize(7);
         a[2] = 5;  // memory_worth
       }, "head.json is missing fast head memory_worth"},
      {"model_route 4", [](json::object& h, auto&) { headNamed(h, "model_route")["classes"] = 4; },
       "fast head model_route must declare 5 classes"},
      {"labels", [](json::object& h, auto&) { headNamed(h, "todo_timing")["labels"].as_array().pop_back(); },
       "fast head todo_timing labels must match its class count"},
      {"temperature", [](json::object& h, auto&) { headNamed(h, "extra_head")["temperature"] = 0; },
       "fast head extra_head temperature must be positive"},
      {"blend 1.2", [](json::object& h, auto&) {
         h["routing"] = json::object{{"fast_heads", json::object{{"shell_intent", json::object{{"blend", 1.2}}}}}};
       }, "routing.shell_intent.blend must be within 0 and 1"},
      {"unknown route", [](json::object& h, auto&) {
         h["routing"] = json::object{{"fast_heads", json::object{{"nope", json::object{{"blend", 0.5}}}}}};
       }, "routing names unknown fast head nope"},
      {"meta rows + 1", [](json::object&, const fs::path& d) {
         std::ofstream(d / "bank-todos.json", std::ios::trunc) << R"({"keys":["a","b","c","d"]})";
       }, "bank todos meta keys must name every row"},
      {"meta no keys", [](json::object&, const fs::path& d) {
         std::ofstream(d / "bank-todos.json", std::ios::trunc) << R"({"k":[]})";
       }, "bank todos meta keys must name every row"},
      {"bank dim", [](json::object& h, auto&) { h["banks"].as_object()["todos"].as_object()["dim"] = 3; },
       "bank todos dim must equal the tower width"},
      {"mv dim", [](json::object& h, auto&) { h["mv_head"] = json::object{{"dim", 128}}; }, "mv_head.dim must be 64"},
      {"mv proj", [](json::object& h, auto&) { h["mv_head"] = json::object(); }, "head.json declares no tensor mv.proj.w"},
      {"mv bank missing", [](json::object& h, auto&) {
         h["mv_banks"] = json::object{{"clips", json::object{{"file", "clips.mv"}}}};
       }, "cannot open mv bank DIR/clips.mv"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    auto spec = baseSpec();
    testgen::writeHeadPack(dir.path(), spec);
    json::object head = testgen::headJson(spec);
    c.mutate(head, dir.path());
    if (c.what != "array top level") {
      std::ofstream(dir / "head.json", std::ios::trunc) << json::serialize(head);
    }
    std::string expected = c.message;
    for (size_t at; (at = expected.find("DIR")) != std::string::npos;) expected.replace(at, 3, dir.path().string());
    EXPECT_EQ(loadError(dir.path()), expected) << c.what;
  }
}

TEST(OrnHeadPack, AcceptedShapesAndDefaults) {
  testing_support::TempDir dir;
  auto spec = baseSpec();
  testgen::writeHeadPack(dir.path(), spec);
  json::object head = testgen::headJson(spec);
  reader(head)["norm_eps"] = "small";                 // ignored
  reader(head)["text_q4_blake3"] = nullptr;           // same as absent
  tensorNamed(head, "phi.w1")["shape"] = json::array{spec.towerHidden * spec.width};  // any split of the count
  // input_gate twice: the later entry wins; extra_head twice: the earlier one wins.
  json::object laterGate = headNamed(head, "input_gate");
  laterGate["temperature"] = 2.0;
  head["fast_heads"].as_array().push_back(laterGate);
  json::object laterExtra = headNamed(head, "extra_head");
  laterExtra["temperature"] = 3.0;
  head["fast_heads"].as_array().push_back(laterExtra);
  head["routing"] = json::object{{"fast_heads", json::object{{"shell_intent", json::object{{"blend", 1}, {"schemas", json::array{"cmd"}}}}}}};
  std::ofstream(dir / "head.json", std::ios::trunc) << json::serialize(head);
  const OrnPack pack = loadPack(dir.path().string());
  EXPECT_EQ(pack.model, "corvantis-test-orn");
  EXPECT_EQ(pack.textQ4Blake3, "");
  ASSERT_EQ(pack.heads.size(), 8u);
  EXPECT_EQ(pack.heads[0].name, "input_gate");
  EXPECT_EQ(pack.heads[0].temperature, 2.0f);
  EXPECT_EQ(pack.heads[7].temperature, 0.5f);
  EXPECT_EQ(pack.heads[2].b, nullptr);  // memory_worth has no bias
  EXPECT_NE(pack.heads[1].b, nullptr);
  EXPECT_EQ(pack.routes.at("cmd").head, "shell_intent");
  EXPECT_EQ(pack.routes.at("cmd").blend, 1.0f);
  EXPECT_FALSE(pack.queryGate.loaded);
  ASSERT_EQ(pack.banks.at("todos").keys.size(), 3u);
  // Weights are read in place: the first tensor's floats are the generator's.
  EXPECT_EQ(pack.phi.w1[5], spec.find("phi.w1")->values[5]);
  EXPECT_EQ(pack.psi.b2[3], spec.find("psi.b2")->values[3]);
}

TEST(OrnHeadPack, MultiVectorHeadAndBanks) {
  testing_support::TempDir dir;
  auto spec = baseSpec();
  testgen::Prng rng(3);
  auto values = [&](size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = rng.uniform(-1, 1);
    return v;
  };
  spec.tensors.push_back({"mv.proj.w", {64, spec.width}, values(64 * size_t{spec.width})});
  spec.tensors.push_back({"mv.query_gate", {257}, values(257)});
  spec.tensors.push_back({"mv.b_aux.w", {64, 8}, values(64 * 8)});
  qx11_mv::Qx11MvBank bank;
  qx11_mv::Qx11MvRecord record{};
  record.pooled[0] = 1;
  bank.appendOwned("a", record, 3);
  bank.appendOwned("b", record, 5);
  std::string error;
  ASSERT_TRUE(bank.saveFile((dir / "clips.mv").string(), error)) << error;
  std::ofstream(dir / "clips.json") << R"({"keys":["a","b"]})";
  spec.extra["mv_head"] = json::object{{"b_aux_in_dim", 8}};
  spec.extra["mv_banks"] = json::object{{"clips", json::object{{"file", "clips.mv"}, {"meta", "clips.json"}}}};
  testgen::writeHeadPack(dir.path(), spec);
  const OrnPack pack = loadPack(dir.path().string());
  EXPECT_TRUE(pack.mvEnabled);
  EXPECT_EQ(pack.mvInDim, spec.width);
  EXPECT_TRUE(pack.queryGate.loaded);
  EXPECT_EQ(pack.queryGate.params[256], spec.find("mv.query_gate")->values[256]);
  EXPECT_EQ(pack.baux.inDim, 8u);
  EXPECT_EQ(pack.baux.weights.size(), 512u);
  const auto& clips = pack.mvBanks.at("clips");
  EXPECT_EQ(clips.count, 2u);
  EXPECT_EQ(clips.keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(clips.tokenCounts[1], 5);

  // b_aux_in_dim 0 leaves the auxiliary projection absent.
  spec.extra["mv_head"] = json::object{{"b_aux_in_dim", 0}};
  testgen::writeHeadPack(dir.path(), spec);
  EXPECT_TRUE(loadPack(dir.path().string()).baux.weights.empty());
}

TEST(OrnHeadPack, RandomAndTruncatedHeadJsonIsRefusedCleanly) {
  testing_support::TempDir dir;
  auto spec = baseSpec();
  testgen::writeHeadPack(dir.path(), spec);
  const std::string good = json::serialize(testgen::headJson(spec));
  std::mt19937_64 rng(4401);
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    std::string text = good;
    if (i % 2 == 0) {
      text.resize(rng() % text.size());
    } else {
      for (int k = 0; k < 3; ++k) text[rng() % text.size()] = "0123456789-.,:[]{}\"ae "[rng() % 23];
    }
    std::ofstream(dir / "head.json", std::ios::trunc) << text;
    try {
      loadPack(dir.path().string());
    } catch (const OrnFatal&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, 150);
}

// ---------------------------------------------------------------- QX11MV02 files

std::string writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path.string();
}

std::string header(uint32_t n, uint64_t pooled, uint64_t signs, uint64_t codes, uint64_t counts, uint32_t dim = 64,
                   uint32_t version = 2) {
  std::string h(64, '\0');
  std::memcpy(h.data(), "QX11MV02", 8);
  const uint32_t words[4] = {version, dim, 128, n};
  std::memcpy(h.data() + 8, words, 16);
  const uint64_t offsets[4] = {pooled, signs, codes, counts};
  std::memcpy(h.data() + 24, offsets, 32);
  return h;
}

TEST(OrnMvBank, LoadRefusalsAndAcceptedLayouts) {
  testing_support::TempDir dir;
  qx11_mv::Qx11MvBank bank;
  std::string error;
  const std::string missing = (dir / "missing.mv").string();
  EXPECT_FALSE(bank.loadMmap(missing, error));
  EXPECT_EQ(error, "cannot open mv bank " + missing);
  const std::string short63 = writeBytes(dir / "short.mv", std::string(63, 'x'));
  EXPECT_FALSE(bank.loadMmap(short63, error));
  EXPECT_EQ(error, "invalid mv bank size: " + short63);
  std::string badMagic = header(0, 64, 64, 64, 64);
  badMagic[7] = '3';
  EXPECT_FALSE(bank.loadMmap(writeBytes(dir / "m.mv", badMagic), error));
  EXPECT_EQ(error, "bad mv bank header: " + (dir / "m.mv").string());
  EXPECT_FALSE(bank.loadMmap(writeBytes(dir / "d.mv", header(0, 64, 64, 64, 64, 32)), error));
  EXPECT_EQ(error, "bad mv bank header: " + (dir / "d.mv").string());
  EXPECT_FALSE(bank.loadMmap(writeBytes(dir / "t.mv", header(1, 64, 64, 64, 64)), error));
  EXPECT_EQ(error, "truncated mv bank: " + (dir / "t.mv").string());
  EXPECT_EQ(bank.count, 0u);
  EXPECT_TRUE(bank.loadMmap(writeBytes(dir / "e.mv", header(0, 64, 64, 64, 64, 64, 7)), error));
  EXPECT_EQ(bank.count, 0u);

  // Sections in another order, with a gap: counts first, then codes, signs, pooled.
  const uint32_t n = 2;
  std::string body(64 + 16 + n * 9472 + 100, '\0');
  const uint64_t counts = 64, codes = 128, signs = codes + n * 8192 + 16, pooled = signs + n * 1024;
  std::string h = header(n, pooled, signs, codes, counts);
  body.replace(0, 64, h);
  const uint16_t tc[2] = {7, 9};
  std::memcpy(body.data() + counts, tc, 4);
  body[codes + 8192 + 5] = 42;
  const float p = 0.5f;
  std::memcpy(body.data() + pooled + 256, &p, 4);
  ASSERT_TRUE(bank.loadMmap(writeBytes(dir / "o.mv", body), error)) << error;
  EXPECT_EQ(bank.count, 2u);
  EXPECT_EQ(bank.tokenCounts[1], 9);
  EXPECT_EQ(bank.codes[8192 + 5], 42);
  EXPECT_EQ(bank.pooled[64], 0.5f);

  // Appending to the mapped bank copies it; the file stays as it was.
  qx11_mv::Qx11MvRecord r{};
  r.signs[0] = 3;
  bank.appendOwned("new", r, 1);
  EXPECT_EQ(bank.count, 3u);
  EXPECT_EQ(bank.mapping, nullptr);
  EXPECT_EQ(bank.codes[8192 + 5], 42);
  EXPECT_EQ(bank.keys, (std::vector<std::string>{"", "", "new"}));
  EXPECT_EQ(fs::file_size(dir / "o.mv"), body.size());

  // Save and load again: 64 + 9474 n bytes and the same bytes back.
  ASSERT_TRUE(bank.saveFile((dir / "s.mv").string(), error));
  EXPECT_EQ(fs::file_size(dir / "s.mv"), 64u + 9474u * 3);
  qx11_mv::Qx11MvBank again;
  ASSERT_TRUE(again.loadMmap((dir / "s.mv").string(), error));
  EXPECT_EQ(again.count, 3u);
  EXPECT_EQ(std::memcmp(again.codes, bank.codes, 3 * 8192), 0);
  EXPECT_EQ(again.signs[2 * 128], 3u);
  EXPECT_TRUE(again.keys.empty());

  qx11_mv::Qx11MvBank empty;
  ASSERT_TRUE(empty.saveFile((dir / "z.mv").string(), error));
  EXPECT_EQ(fs::file_size(dir / "z.mv"), 64u);

  // Moving hands the mapping over and leaves the source empty.
  qx11_mv::Qx11MvBank moved = std::move(again);
  EXPECT_EQ(moved.count, 3u);
  EXPECT_EQ(again.count, 0u);
  EXPECT_EQ(again.mapping, nullptr);
}

TEST(OrnMvBank, RandomAndTruncatedFilesNeverReadOutside) {
  testing_support::TempDir dir;
  qx11_mv::Qx11MvBank bank;
  qx11_mv::Qx11MvRecord r{};
  for (int i = 0; i < 3; ++i) bank.appendOwned("k", r, 2);
  std::string error;
  ASSERT_TRUE(bank.saveFile((dir / "good.mv").string(), error));
  std::ifstream in(dir / "good.mv", std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), {});
  std::mt19937_64 rng(9);
  for (int i = 0; i < 200; ++i) {
    std::string bytes = good;
    if (i % 2) {
      bytes.resize(rng() % bytes.size());
    } else {
      for (int k = 0; k < 4; ++k) bytes[rng() % 64] = static_cast<char>(rng());
    }
    qx11_mv::Qx11MvBank b;
    if (b.loadMmap(writeBytes(dir / "f.mv", bytes), error)) {
      // Every view lies inside the file: touch the last byte of each section.
      uint64_t sum = 0;
      for (uint32_t k = 0; k < b.count; ++k) sum += b.tokenCounts[k] + b.signs[k * 128 + 127] + b.codes[k * 8192 + 8191];
      if (b.count) sum += static_cast<uint64_t>(b.pooled[b.count * 64 - 1]);
      (void)sum;
    }
  }
}

}  // namespace
}  // namespace qx11::orn
