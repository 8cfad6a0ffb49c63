// The instant runtime's shared types and its safetensors reader: status texts and error
// records, bf16 rounding, every header refusal with its message, files written by the test
// generator decoded against numpy, lookups, and random and truncated headers.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

#include "base/process.hpp"
#include "model-server/engine/bf16.hpp"
#include "model-server/instant/runtime/safetensors.hpp"
#include "model-server/testing/safetensors_gen.hpp"
#include "model-server/tests/test_support.hpp"

namespace qx11 {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using testgen::rawSafetensorsBytes;

void writeBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Replaces each "P" that stands alone between quotes ("'P'") with the real path.
std::string withPath(std::string text, const std::string& path) {
  for (size_t at = text.find("'P'"); at != std::string::npos; at = text.find("'P'", at + path.size() + 2)) {
    text.replace(at + 1, 1, path);
  }
  return text;
}

float bitsToFloat(uint32_t u) { return bitsF32(u); }

TEST(OrnInstantRuntime, StatusTextsAndErrorRecords) {
  const std::pair<int32_t, const char*> statuses[] = {
      {0, "ok"}, {1, "invalid argument"}, {2, "i/o error"}, {3, "malformed pack"}, {4, "metal device error"},
      {5, "kernel error"}, {6, "missing tensor"}, {7, "shape mismatch"}, {8, "invalid state"},
      {9, "unknown status"}, {-1, "unknown status"}};
  for (const auto& [status, text] : statuses) EXPECT_STREQ(kestrum_instant_status_string(status), text) << status;
  EXPECT_EQ(kestrum_instant_version(), 10000);
  EXPECT_STREQ(kestrum_instant_version_string(), "1.0.0");
  EXPECT_STREQ(kestrum_instant_error_message(nullptr), "");

  ki::Error err;
  err.set(7, "%s", std::string(600, 'x').c_str());
  ki::publishError(nullptr, err);  // ignored
  KestrumInstantError record{};
  ki::publishError(&record, err);
  EXPECT_EQ(record.status, 7);
  EXPECT_EQ(std::string(kestrum_instant_error_message(&record)), std::string(511, 'x'));
  err.set(3, "%s", std::string(2000, 'y').c_str());
  EXPECT_EQ(err.message.size(), 1023u);
}

TEST(OrnInstantRuntime, ElementTypesAndTensorShapes) {
  const struct {
    uint32_t value;
    const char* name;
    uint64_t size;
    int32_t code;
  } types[] = {{0, "F32", 4, 0}, {1, "BF16", 2, 1}, {2, "F16", 2, 2}, {3, "U8", 1, 3}, {4, "I32", 4, 4},
               {5, "I64", 8, -1}, {6, "BOOL", 1, -1}, {7, "?", 0, -1}, {63, "?", 0, -1}};
  for (const auto& t : types) {
    const auto d = static_cast<ki::DType>(t.value);
    EXPECT_STREQ(ki::dtypeName(d), t.name) << t.value;
    EXPECT_EQ(ki::dtypeSize(d), t.size) << t.value;
    EXPECT_EQ(ki::dtypeCode(d), t.code) << t.value;
  }
  ki::Tensor scalar{"s", ki::DType::F32, {}, 0, 4};
  EXPECT_EQ(scalar.numel(), 1);
  EXPECT_EQ(scalar.describe(), "s [] F32");
  ki::Tensor empty{"e", ki::DType::BF16, {3, 0, 2}, 0, 0};
  EXPECT_EQ(empty.numel(), 0);
  EXPECT_EQ(empty.describe(), "e [3, 0, 2] BF16");
  const ki::WRef ref = ki::makeRef(ki::Tensor{"w", ki::DType::U8, {2, 5}, 40, 10}, nullptr);
  EXPECT_EQ(ref.offset, 40u);
  EXPECT_EQ(ref.numel(), 10);
}

TEST(OrnInstantRuntime, Bf16RoundingKnownAnswers) {
  // Inputs and answers as bit patterns: bf16 keeps the top 16 bits of a float.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0x3F800000u, 0x3F800000u},  // 1.0 stays
      {0x3F808000u, 0x3F800000u},  // halfway, last kept bit even: down
      {0x3F818000u, 0x3F820000u},  // halfway, last kept bit odd: up to even
      {0x3F808001u, 0x3F810000u},  // just above halfway: up
      {0x7F7FFFFFu, 0x7F800000u},  // largest float rounds to infinity
      {0xFF800000u, 0xFF800000u},  // -infinity stays
      {0x7F800001u, 0x7FC00000u},  // NaN with payload only in the low bits stays a NaN
      {0xFFC12345u, 0xFFC10000u},  // NaN with high payload keeps it
  };
  for (const auto& [in, want] : cases) {
    const float out = ki::hwBf16(bitsToFloat(in));
    EXPECT_EQ(f32Bits(out), want) << std::hex << in;
  }
  EXPECT_TRUE(std::isnan(ki::hwBf16(bitsToFloat(0x7F800001u))));
}

struct HeaderCase {
  const char* what;
  std::string header;
  size_t dataBytes;
  std::string message;  // "" = opens; 'P' stands for the path
  size_t tensors = 0;
};

TEST(OrnSafetensors, HeaderRefusalsAndAcceptedEdges) {
  const std::string t = R"("t":{"dtype":)";
  const HeaderCase cases[] = {
      {"empty object", "{}", 0, "", 0},
      {"text after the object", "{}  trailing { junk", 0, "", 0},
      {"whitespace around", " \t\r\n{ \n} ", 0, "", 0},
      {"zero-length header", "", 0, "'P' safetensors header is not a JSON object"},
      {"array header", "[]", 0, "'P' safetensors header is not a JSON object"},
      {"metadata with brackets in strings",
       R"({"__metadata__":{"a":"}{","b":{"c":"]\"}"}},"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 4, "",
       1},
      {"metadata as a string", R"({"__metadata__":"x}","t":{"dtype":"U8","shape":[],"data_offsets":[0,1]}})", 1, "", 1},
      {"unterminated metadata", R"({"__metadata__":{"a":"b")", 0, "'P' header ended unexpectedly"},
      {"float16 and bfloat16 names",
       R"({"a":{"dtype":"float16","shape":[2],"data_offsets":[0,4]},"b":{"dtype":"bfloat16","shape":[2],"data_offsets":[4,8]}})",
       8, "", 2},
      {"F64", "{" + t + R"("F64","shape":[1],"data_offsets":[0,8]}})", 8, "'P': tensor 't' has an unsupported dtype"},
      {"empty tensor", "{" + t + R"("F32","shape":[0],"data_offsets":[0,0]}})", 0, "", 1},
      {"offsets reversed", "{" + t + R"("U8","shape":[1],"data_offsets":[5,4]}})", 8,
       "'P': tensor 't' data_offsets [5, 4) leave the 8 byte data section"},
      {"no data_offsets", "{" + t + R"("U8","shape":[1]}})", 8,
       "'P': tensor 't' data_offsets [-1, -1) leave the 8 byte data section"},
      {"past the data", "{" + t + R"("F32","shape":[3],"data_offsets":[0,12]}})", 8,
       "'P': tensor 't' data_offsets [0, 12) leave the 8 byte data section"},
      {"bf16 size", "{" + t + R"("BF16","shape":[3,5],"data_offsets":[0,31]}})", 32,
       "'P': tensor 't' declares 31 bytes but 15 elements of BF16 need 30"},
      {"tensor not an object", R"({"t":5})", 0, "'P' header: tensor 't' is not an object"},
      {"missing colon", R"({"t" {}})", 0, "'P' header: malformed entry near 't'"},
      {"bare key", R"({t:{}})", 0, "'P' header: malformed entry near ''"},
      {"trailing comma", R"({"t":{"dtype":"U8","shape":[],"data_offsets":[0,1]},)", 1, "'P' header: malformed entry near ''"},
      {"bare field", R"({"t":{dtype:"F32"}})", 0, "'P' header: malformed field '' of 't'"},
      {"field without colon", R"({"t":{"dtype" "F32"}})", 0, "'P' header: malformed field 'dtype' of 't'"},
      {"shape not an array", R"({"t":{"dtype":"F32","shape":4}})", 0, "'P': shape of 't' is not an array"},
      {"offsets not an array", R"({"t":{"dtype":"F32","shape":[1],"data_offsets":0}})", 4,
       "'P': data_offsets of 't' is not an array"},
      {"shape without commas", "{" + t + R"("F32","shape":[1 2],"data_offsets":[0,8]}})", 8,
       "'P' header: malformed tensor 't'"},
      {"dtype not a string", "{" + t + R"(5,"shape":[1],"data_offsets":[0,1]}})", 1, "'P' header: malformed tensor 't'"},
      {"unterminated tensor", "{" + t + R"("F32")", 0, "'P' header: malformed tensor 't'"},
      {"unknown fields skipped", "{" + t + R"("U8","x":{"y":[1,{}]},"shape":[2],"z":-3,"data_offsets":[0,2]}})", 2, "",
       1},
      // Without these checks the products wrap and a bogus shape passes the size check.
      {"negative dimensions", "{" + t + R"("F32","shape":[-1,-2],"data_offsets":[0,8]}})", 8,
       "'P': tensor 't' has an invalid shape [-1, -2]"},
      {"element count overflows", "{" + t + R"("U8","shape":[4611686018427387904,4],"data_offsets":[0,0]}})", 0,
       "'P': tensor 't' has an invalid shape [4611686018427387904, 4]"},
      {"dimension past int64", "{" + t + R"("U8","shape":[18446744073709551619],"data_offsets":[0,3]}})", 3,
       "'P' header: malformed tensor 't'"},
  };
  testing_support::TempDir dir;
  int index = 0;
  for (const auto& c : cases) {
    const std::string path = (dir.path() / ("case" + std::to_string(index++) + ".safetensors")).string();
    writeBytes(path, rawSafetensorsBytes(c.header, c.dataBytes));
    ki::SafetensorsFile file;
    ki::Error err;
    const bool opened = file.open(path, err);
    if (c.message.empty()) {
      EXPECT_TRUE(opened) << c.what << ": " << err.message;
      EXPECT_EQ(file.tensors().size(), c.tensors) << c.what;
    } else {
      EXPECT_FALSE(opened) << c.what;
      EXPECT_EQ(err.code, KESTRUM_INSTANT_MALFORMED_PACK) << c.what;
      EXPECT_EQ(err.message, withPath(c.message, path)) << c.what;
      EXPECT_FALSE(file.isOpen()) << c.what;
      EXPECT_TRUE(file.tensors().empty()) << c.what;
    }
  }
}

TEST(OrnSafetensors, FileSizeAndHeaderLengthLimits) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "w.safetensors").string();
  ki::SafetensorsFile file;
  ki::Error err;

  EXPECT_FALSE(file.open((dir.path() / "absent.safetensors").string(), err));
  EXPECT_EQ(err.code, KESTRUM_INSTANT_IO_ERROR);
  EXPECT_EQ(err.message, "cannot open '" + (dir.path() / "absent.safetensors").string() + "': No such file or directory");

  writeBytes(path, std::string(7, '\0'));
  EXPECT_FALSE(file.open(path, err));
  EXPECT_EQ(err.message, "'" + path + "' is not a safetensors file (size 7)");

  // Length field = file size - 8: accepted with an empty data section.
  std::string bytes = rawSafetensorsBytes("{}", 0);
  writeBytes(path, bytes);
  ASSERT_TRUE(file.open(path, err)) << err.message;
  EXPECT_EQ(file.fileSize(), 10u);
  // One byte more than the file holds.
  bytes[0] = 3;
  writeBytes(path, bytes);
  EXPECT_FALSE(file.open(path, err));
  EXPECT_EQ(err.message, "'" + path + "' declares a 3 byte header in a 10 byte file");
  // A huge length must not wrap around the bounds check.
  std::memset(bytes.data(), 0xFF, 8);
  writeBytes(path, bytes);
  EXPECT_FALSE(file.open(path, err));
  EXPECT_EQ(err.message, "'" + path + "' declares a 18446744073709551615 byte header in a 10 byte file");
  EXPECT_FALSE(file.isOpen());
}

// numpy reads the same file the standard way (length, JSON header, frombuffer) and prints
// each tensor's absolute offset, byte count and values as floats.
constexpr const char* kOracle = R"PY(
import json, struct, sys
import numpy as np
raw = open(sys.argv[1], 'rb').read()
n = struct.unpack('<Q', raw[:8])[0]
header = json.loads(raw[8:8 + n])
out = {}
kinds = {'F32': '<f4', 'F16': '<f2', 'U8': 'u1', 'I32': '<i4'}
for name, t in header.items():
    if name == '__metadata__':
        continue
    b, e = t['data_offsets']
    chunk = raw[8 + n + b:8 + n + e]
    if t['dtype'] == 'BF16':
        vals = (np.frombuffer(chunk, dtype='<u2').astype(np.uint32) << 16).view(np.float32)
    else:
        vals = np.frombuffer(chunk, dtype=kinds[t['dtype']])
    out[name] = {'offset': 8 + n + b, 'nbytes': e - b, 'shape': t['shape'], 'values': [float(v) for v in vals]}
print(json.dumps(out))
)PY";

double decodeElement(const ki::WRef& w, int64_t i) {
  const uint8_t* p = w.bytes();
  switch (w.dtype) {
    case ki::DType::F32: { float f; std::memcpy(&f, p + 4 * i, 4); return f; }
    case ki::DType::BF16: { uint16_t h; std::memcpy(&h, p + 2 * i, 2); return bf16ToF32(h); }
    case ki::DType::F16: { uint16_t h; std::memcpy(&h, p + 2 * i, 2); return f16ToF32(h); }
    case ki::DType::U8: return p[i];
    case ki::DType::I32: { int32_t v; std::memcpy(&v, p + 4 * i, 4); return v; }
    default: return std::nan("");
  }
}

TEST(OrnSafetensors, GeneratedFilesReadLikeNumpyReadsThem) {
  testing_support::TempDir dir;
  const fs::path path = dir.path() / "stage.safetensors";
  testgen::writeSafetensors(
      path,
      {testgen::f32Tensor("proj.weight", {2, 3}, {1.5f, -2.25f, 3e-8f, 0.f, -0.f, 65504.f}),
       testgen::bf16Tensor("norm.weight", {5}, {1.f, -1.f, 0.333f, 1e30f, -7.5f}),
       testgen::f16Tensor("gate", {1, 3}, {0.1f, -65504.f, 6e-5f}),
       testgen::u8Tensor("lut", {7}, {0, 1, 2, 127, 128, 254, 255}),
       testgen::i32Tensor("codes", {2, 2}, {-2147483647 - 1, -1, 0, 2147483647}),
       testgen::f32Tensor("scale", {}, {0.5f})},
      json::object{{"format", "pt"}, {"note", "{not a tensor}"}});
  auto r = base::process::run(
      {.argv = {"/usr/bin/python3", "-c", kOracle, path.string()}}, std::chrono::seconds(60));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status.code, 0) << r->err;
  const json::object oracle = json::parse(r->out).as_object();

  ki::SafetensorsFile file;
  ki::Error err;
  ASSERT_TRUE(file.open(path.string(), err)) << err.message;
  ASSERT_EQ(file.tensors().size(), 6u);
  const char* order[] = {"proj.weight", "norm.weight", "gate", "lut", "codes", "scale"};
  const ki::DType types[] = {ki::DType::F32, ki::DType::BF16, ki::DType::F16, ki::DType::U8, ki::DType::I32,
                             ki::DType::F32};
  for (size_t i = 0; i < 6; ++i) {
    const ki::Tensor& t = file.tensors()[i];
    EXPECT_EQ(t.name, order[i]);
    EXPECT_EQ(t.dtype, types[i]) << t.name;
    EXPECT_EQ(t.offset % 16, 0u) << t.name << " data is not 16-byte aligned";
    const json::object& o = oracle.at(t.name).as_object();
    EXPECT_EQ(t.offset, o.at("offset").to_number<uint64_t>()) << t.name;
    EXPECT_EQ(t.nbytes, o.at("nbytes").to_number<uint64_t>()) << t.name;
    EXPECT_EQ(json::value_from(t.shape), o.at("shape")) << t.name;
    ki::WRef w;
    ASSERT_TRUE(ki::takeTensor(file, t.name, t.shape, w, err)) << err.message;
    EXPECT_EQ(w.buffer, file.buffer());
    const json::array& values = o.at("values").as_array();
    ASSERT_EQ(static_cast<int64_t>(values.size()), w.numel()) << t.name;
    for (int64_t k = 0; k < w.numel(); ++k) {
      EXPECT_EQ(decodeElement(w, k), values[k].to_number<double>()) << t.name << "[" << k << "]";
    }
  }
  // Reopening another file replaces everything; a failed open leaves the object closed.
  EXPECT_FALSE(file.open((dir.path() / "none").string(), err));
  EXPECT_FALSE(file.isOpen());
  EXPECT_TRUE(file.tensors().empty());
  EXPECT_EQ(file.buffer(), nullptr);
}

TEST(OrnSafetensors, LookupsNameWhatIsThere) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "w.safetensors").string();
  std::vector<testgen::SafetensorsTensor> tensors = {testgen::f32Tensor("a.weight", {2, 3}, std::vector<float>(6)),
                                                     testgen::u8Tensor("a.bias", {2}, {1, 2}),
                                                     testgen::u8Tensor("b.weight", {1}, {9})};
  testgen::writeSafetensors(path, tensors);
  ki::SafetensorsFile file;
  ki::Error err;
  ASSERT_TRUE(file.open(path, err)) << err.message;

  EXPECT_EQ(file.require("weight", err), nullptr);
  EXPECT_EQ(err.code, KESTRUM_INSTANT_MISSING_TENSOR);
  EXPECT_EQ(err.message, "'" + path + "' has no tensor 'weight'; present names ending with that key: a.weight, b.weight");
  EXPECT_EQ(file.require("c.gamma", err), nullptr);
  EXPECT_EQ(err.message, "'" + path + "' has no tensor 'c.gamma'");

  EXPECT_EQ(file.requireShape("a.weight", {3, 2}, err), nullptr);
  EXPECT_EQ(err.code, KESTRUM_INSTANT_SHAPE_MISMATCH);
  EXPECT_EQ(err.message, "'" + path + "': tensor 'a.weight' is a.weight [2, 3] F32, this build reads [3, 2]");
  EXPECT_EQ(file.requireShape("a.weight", {2, 3, 1}, err), nullptr);

  ki::WRef out;
  out.offset = 12345;
  EXPECT_FALSE(ki::takeTensor(file, "a.bias", {3}, out, err));
  EXPECT_FALSE(ki::takeTensorAnyShape(file, "bias", out, err));
  EXPECT_EQ(out.offset, 12345u);  // untouched on failure
  ASSERT_TRUE(ki::takeTensorAnyShape(file, "a.bias", out, err));
  EXPECT_EQ(out.bytes()[0], 1);
  EXPECT_EQ(out.bytes()[1], 2);

  // Many candidates: the list stops after 300 characters.
  tensors.clear();
  for (int i = 0; i < 40; ++i) tensors.push_back(testgen::u8Tensor("layers." + std::to_string(i) + ".norm", {1}, {0}));
  testgen::writeSafetensors(path, tensors);
  ASSERT_TRUE(file.open(path, err)) << err.message;
  EXPECT_EQ(file.require("norm", err), nullptr);
  const std::string prefix = "; present names ending with that key: ";
  const std::string list = err.message.substr(err.message.find(prefix) + prefix.size());
  EXPECT_TRUE(list.ends_with(", ...")) << list;
  EXPECT_GT(list.size() - 5, 300u);
  EXPECT_LT(list.size(), 330u);

  // Two entries with one name: the first wins.
  writeBytes(path, rawSafetensorsBytes(R"({"x":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},)"
                                       R"("x":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}})",
                                       2));
  ASSERT_TRUE(file.open(path, err)) << err.message;
  ASSERT_NE(file.find("x"), nullptr);
  EXPECT_EQ(file.find("x")->shape, std::vector<int64_t>{1});
  // Escapes in names: \u takes four hex digits and keeps the low byte; \" is a quote.
  writeBytes(path, rawSafetensorsBytes(R"({"a\u0041\"b\tc\u004z":{"dtype":"U8","shape":[],"data_offsets":[0,1]}})", 1));
  ASSERT_TRUE(file.open(path, err)) << err.message;
  EXPECT_EQ(file.tensors().at(0).name, std::string("aA\"b\tc@"));
}

// Whatever the bytes, open either refuses with status 3 and a message naming the file, or
// yields tensors whose data lies inside the file and matches their shapes.
void expectSoundOutcome(const std::string& path, const std::string& bytes, const char* what) {
  writeBytes(path, bytes);
  ki::SafetensorsFile file;
  ki::Error err;
  if (file.open(path, err)) {
    for (const ki::Tensor& t : file.tensors()) {
      ASSERT_LE(t.offset + t.nbytes, file.fileSize()) << what << " " << t.name;
      ASSERT_GE(t.numel(), 0) << what;
      ASSERT_EQ(static_cast<uint64_t>(t.numel()) * ki::dtypeSize(t.dtype), t.nbytes) << what;
    }
  } else {
    ASSERT_EQ(err.code, KESTRUM_INSTANT_MALFORMED_PACK) << what << ": " << err.message;
    ASSERT_TRUE(err.message.starts_with("'" + path + "'")) << err.message;
    ASSERT_FALSE(file.isOpen());
  }
}

TEST(OrnSafetensors, FuzzRandomAndTruncatedHeaders) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "fuzz.safetensors").string();
  const std::string valid = testgen::safetensorsBytes(
      {testgen::f32Tensor("w", {2, 2}, {1, 2, 3, 4}), testgen::bf16Tensor("b", {3}, {1, 2, 3}),
       testgen::i32Tensor("i", {1}, {7})},
      json::object{{"k", "[{\"}"}});

  for (size_t n = 0; n < valid.size(); ++n) expectSoundOutcome(path, valid.substr(0, n), "truncated");

  std::mt19937_64 rng(44);
  const std::string alphabet = "{}[]\",:\\u0123456789-+ eE.FBUI3268\t\nxyz";
  uint64_t headerLen = 0;
  for (int i = 7; i >= 0; --i) headerLen = (headerLen << 8) | static_cast<uint8_t>(valid[i]);
  const size_t headerEnd = 8 + headerLen;
  for (int round = 0; round < 1500; ++round) {
    std::string bytes = valid;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      const size_t at = 8 + rng() % (headerEnd - 8);
      bytes[at] = alphabet[rng() % alphabet.size()];
    }
    expectSoundOutcome(path, bytes, "mutated");
  }
  for (int round = 0; round < 500; ++round) {
    std::string header(rng() % 200, '\0');
    for (char& c : header) c = round % 2 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    expectSoundOutcome(path, rawSafetensorsBytes("{" + header, rng() % 64), "random");
  }
}

}  // namespace
}  // namespace qx11
