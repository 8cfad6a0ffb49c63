#include "model-server/testing/head_pack_gen.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "model-server/testing/model_gen.hpp"

namespace qx11::testgen {
namespace json = boost::json;

namespace {

std::vector<float> seeded(Prng& rng, size_t n, float scale) {
  std::vector<float> v(n);
  for (float& x : v) x = rng.uniform(-scale, scale);
  return v;
}

void writeFile(const std::filesystem::path& path, const void* data, size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

const HeadPackSpec::Tensor* HeadPackSpec::find(const std::string& name) const {
  for (const auto& t : tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

HeadPackSpec headPackSpec(const std::vector<uint32_t>& taps, uint32_t hidden, uint64_t seed) {
  HeadPackSpec s;
  s.taps = taps;
  s.hidden = hidden;
  s.width = static_cast<uint32_t>(taps.size()) * hidden;
  s.seed = seed;
  Prng rng(seed * 0x9E3779B97F4A7C15ull + 1);
  for (const char* tower : {"phi", "psi"}) {
    const std::string t = tower;
    s.tensors.push_back({t + ".w1", {s.towerHidden, s.width}, seeded(rng, size_t{s.towerHidden} * s.width, 0.2f)});
    s.tensors.push_back({t + ".b1", {s.towerHidden}, seeded(rng, s.towerHidden, 0.1f)});
    s.tensors.push_back({t + ".w2", {s.towerOut, s.towerHidden}, seeded(rng, size_t{s.towerOut} * s.towerHidden, 0.3f)});
    s.tensors.push_back({t + ".b2", {s.towerOut}, seeded(rng, s.towerOut, 0.1f)});
  }
  const std::pair<const char*, uint32_t> heads[8] = {{"input_gate", 8},       {"todo_timing", 3},
                                                     {"memory_worth", 4},     {"model_route", 5},
                                                     {"thinking_budget", 4}, {"context_salience", 3},
                                                     {"shell_intent", 5},     {"extra_head", 2}};
  for (const auto& [name, classes] : heads) {
    json::array labels;
    for (uint32_t c = 0; c < classes; ++c) labels.emplace_back(std::string(name) + "_" + std::to_string(c));
    json::object head{{"name", name}, {"classes", classes}, {"labels", std::move(labels)}};
    if (std::string(name) == "extra_head") head["temperature"] = 0.5;
    s.fastHeads.emplace_back(std::move(head));
    s.tensors.push_back({"fh." + std::string(name) + ".w", {classes, s.width},
                         seeded(rng, size_t{classes} * s.width, 0.05f)});
    if (std::string(name) != "memory_worth") {  // one head without a bias
      s.tensors.push_back({"fh." + std::string(name) + ".b", {classes}, seeded(rng, classes, 0.2f)});
    }
  }
  return s;
}

json::object headJson(const HeadPackSpec& s) {
  json::array taps;
  for (uint32_t t : s.taps) taps.emplace_back(t);
  json::object reader{{"taps", std::move(taps)}, {"hidden", s.hidden}, {"width", s.width}, {"norm_eps", 1e-6}};
  for (const auto& [file, digest] : s.digests) {
    if (file == "text.bin") reader["text_blake3"] = digest;
    if (file == "text-q8.bin") reader["text_q8_blake3"] = digest;
    if (file == "text-q4.bin") reader["text_q4_blake3"] = digest;
  }
  json::array tensors;
  uint64_t offset = 0;
  for (const auto& t : s.tensors) {
    json::array shape;
    for (uint64_t d : t.shape) shape.emplace_back(d);
    tensors.push_back(json::object{{"name", t.name}, {"offset", offset}, {"shape", std::move(shape)}});
    offset += (t.values.size() * 4 + 63) / 64 * 64;
  }
  json::object tower{{"in", s.width}, {"hidden", s.towerHidden}, {"out", s.towerOut}};
  json::object head{{"schema", "corvantis.orn-heads.v1"},
                    {"model", "corvantis-test-orn"},
                    {"reader", std::move(reader)},
                    {"towers", json::object{{"phi", tower}, {"psi", tower}, {"log_tau", s.logTau}}},
                    {"weights", json::object{{"file", "weights.f32"}, {"bytes", offset}, {"tensors", std::move(tensors)}}},
                    {"fast_heads", s.fastHeads}};
  if (s.bankRows > 0) {
    head["banks"] = json::object{
        {"todos", json::object{{"file", "bank-todos.f32"}, {"rows", s.bankRows}, {"dim", s.towerOut}, {"meta", "bank-todos.json"}}}};
  }
  for (const auto& kv : s.extra) head[kv.key()] = kv.value();
  return head;
}

void writeHeadPack(const std::filesystem::path& dir, const HeadPackSpec& s) { writeHeadPack(dir, s, headJson(s)); }

void writeHeadPack(const std::filesystem::path& dir, const HeadPackSpec& s, const json::object& head) {
  std::filesystem::create_directories(dir);
  std::vector<float> weights;
  for (const auto& t : s.tensors) {
    weights.insert(weights.end(), t.values.begin(), t.values.end());
    weights.resize((weights.size() * 4 + 63) / 64 * 64 / 4, 0.0f);
  }
  writeFile(dir / "weights.f32", weights.data(), weights.size() * 4);
  if (s.bankRows > 0) {
    Prng rng(s.seed + 99);
    std::vector<float> bank = seeded(rng, size_t{s.bankRows} * s.towerOut, 1.0f);
    writeFile(dir / "bank-todos.f32", bank.data(), bank.size() * 4);
    json::array keys;
    for (uint32_t i = 0; i < s.bankRows; ++i) keys.emplace_back("todo-" + std::to_string(i));
    const std::string meta = json::serialize(json::object{{"keys", std::move(keys)}});
    writeFile(dir / "bank-todos.json", meta.data(), meta.size());
  }
  const std::string text = json::serialize(head);
  writeFile(dir / "head.json", text.data(), text.size());
}

std::map<std::string, std::string> manifestDigests(const std::filesystem::path& modelDir) {
  std::ifstream in(modelDir / "MANIFEST.json");
  std::stringstream text;
  text << in.rdbuf();
  const json::value v = json::parse(text.str());
  std::map<std::string, std::string> out;
  for (const auto& kv : v.at("components").as_object()) {
    out[std::string(kv.key())] = std::string(kv.value().at("blake3").as_string());
  }
  return out;
}

}  // namespace qx11::testgen
