#include "model-server/testing/model_gen.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

#include "base/digest.hpp"
#include "model-server/engine/bf16.hpp"

namespace qx11::testgen {

uint64_t Prng::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

float Prng::uniform(float lo, float hi) {
  const double u = static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0);
  return static_cast<float>(lo + (hi - lo) * u);
}

float Prng::normalish() {
  float s = 0;
  for (int i = 0; i < 4; ++i) s += uniform(-1.0f, 1.0f);
  return s * std::sqrt(3.0f / 4.0f);
}

const char* laneFile(Lane lane) {
  switch (lane) {
    case Lane::bf16: return "text.bin";
    case Lane::q8: return "text-q8.bin";
    case Lane::q4: return "text-q4.bin";
  }
  return "text.bin";
}

namespace {

std::string layerName(uint32_t l, const char* rest) { return "model.layers." + std::to_string(l) + "." + rest; }

const char* kProjections[] = {"self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight",
                              "self_attn.o_proj.weight", "mlp.gate_proj.weight",    "mlp.up_proj.weight",
                              "mlp.down_proj.weight"};

bool isProjection(const std::string& name) {
  for (const char* p : kProjections) {
    const std::string s = p;
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0 &&
        name.rfind("model.layers.", 0) == 0) {
      return true;
    }
  }
  return false;
}

std::vector<uint8_t> bf16Bytes(const std::vector<float>& w) {
  std::vector<uint8_t> out(w.size() * 2);
  for (size_t i = 0; i < w.size(); ++i) {
    const uint16_t h = f32ToBf16(w[i]);
    std::memcpy(out.data() + 2 * i, &h, 2);
  }
  return out;
}

struct Quantised {
  std::vector<uint8_t> codes, scales;
  std::vector<float> dequant;
};

float storedScale(float scale, uint16_t scaleDtype) { return scaleDtype == 2 ? f16ToF32(f32ToF16(scale)) : scale; }

Quantised quantise(const std::vector<float>& w, uint64_t rows, uint64_t cols, bool q4, uint16_t scaleDtype, uint16_t zp) {
  Quantised q;
  const uint64_t blocks = cols / 32;
  q.codes.assign(q4 ? rows * (cols / 2) : rows * cols, 0);
  q.scales.assign(rows * blocks * (scaleDtype == 2 ? 2 : 4), 0);
  q.dequant.resize(rows * cols);
  const int maxCode = q4 ? 15 : 255;
  const float levels = q4 ? 7.0f : 127.0f;
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t b = 0; b < blocks; ++b) {
      float amax = 0;
      for (uint64_t c = 0; c < 32; ++c) amax = std::max(amax, std::fabs(w[r * cols + b * 32 + c]));
      const float scale = storedScale(amax / levels, scaleDtype);
      const uint64_t si = r * blocks + b;
      if (scaleDtype == 2) {
        const uint16_t h = f32ToF16(amax / levels);
        std::memcpy(q.scales.data() + si * 2, &h, 2);
      } else {
        std::memcpy(q.scales.data() + si * 4, &scale, 4);
      }
      for (uint64_t c = 0; c < 32; ++c) {
        const uint64_t col = b * 32 + c;
        const float v = w[r * cols + col];
        long code = scale == 0 ? zp : std::lround(v / scale) + zp;
        code = std::clamp<long>(code, 0, maxCode);
        q.dequant[r * cols + col] = static_cast<float>(static_cast<int>(code) - static_cast<int>(zp)) * scale;
        if (q4) {
          // In each block of 32 columns, byte j holds column j (low nibble) and column
          // j + 16 (high nibble).
          uint8_t& byte = q.codes[r * (cols / 2) + b * 16 + c % 16];
          byte = static_cast<uint8_t>(c < 16 ? (byte & 0xF0) | code : (byte & 0x0F) | (code << 4));
        } else {
          q.codes[r * cols + col] = static_cast<uint8_t>(code);
        }
      }
    }
  }
  return q;
}

EntrySpec rawEntry(const std::string& name, std::vector<uint64_t> shape, std::vector<uint8_t> payload) {
  EntrySpec e;
  e.name = name;
  e.dtype = 1;
  e.encoding = 1;
  e.shape = std::move(shape);
  e.payload = std::move(payload);
  return e;
}

EntrySpec blkqEntry(const std::string& name, uint64_t rows, uint64_t cols, bool q4, uint16_t scaleDtype, uint16_t zp,
                    const Quantised& q) {
  PlaneSpec codes{"codes", "uint8", {rows, q4 ? cols / 2 : cols}, q.codes};
  PlaneSpec scales{"scales", scaleDtype == 2 ? "float16" : "float32", {rows, cols / 32}, q.scales};
  EntrySpec e;
  e.name = name;
  e.dtype = 6;
  e.encoding = q4 ? 9 : 8;
  e.shape = {rows, cols};
  e.quantFlags = 1;
  e.blockSize = 32;
  e.scaleDtype = scaleDtype;
  e.zeroPoint = zp;
  e.columns = cols;
  e.payload = blkqFrame(codes, scales);
  return e;
}

}  // namespace

MasterModel MasterModel::generate(const GeometryProfile& p, uint64_t seed) {
  MasterModel m;
  m.profile = p;
  m.seed = seed;
  Prng rng(seed);
  auto add = [&](const std::string& name, uint64_t rows, uint64_t cols, float scale, float offset) {
    std::vector<float> w(rows * cols);
    for (auto& v : w) v = roundBf16(offset + scale * rng.normalish());
    m.weights[name] = std::move(w);
    m.shapes[name] = {rows, cols};
  };
  const uint64_t kvDim = uint64_t{p.kvHeads} * p.headDim;
  add("model.embed_tokens.weight", p.vocab, p.hidden, 1.0f, 0.0f);
  for (uint32_t l = 0; l < p.layers; ++l) {
    add(layerName(l, "input_layernorm.weight"), p.hidden, 1, 0.1f, 1.0f);
    add(layerName(l, "self_attn.q_proj.weight"), p.hidden, p.hidden, 1.0f / std::sqrt(float(p.hidden)), 0);
    add(layerName(l, "self_attn.k_proj.weight"), kvDim, p.hidden, 1.0f / std::sqrt(float(p.hidden)), 0);
    add(layerName(l, "self_attn.v_proj.weight"), kvDim, p.hidden, 1.0f / std::sqrt(float(p.hidden)), 0);
    add(layerName(l, "self_attn.o_proj.weight"), p.hidden, p.hidden, 0.5f / std::sqrt(float(p.hidden)), 0);
    add(layerName(l, "post_attention_layernorm.weight"), p.hidden, 1, 0.1f, 1.0f);
    add(layerName(l, "mlp.gate_proj.weight"), p.inter, p.hidden, 1.0f / std::sqrt(float(p.hidden)), 0);
    add(layerName(l, "mlp.up_proj.weight"), p.inter, p.hidden, 1.0f / std::sqrt(float(p.hidden)), 0);
    add(layerName(l, "mlp.down_proj.weight"), p.hidden, p.inter, 0.5f / std::sqrt(float(p.inter)), 0);
  }
  add("model.norm.weight", p.hidden, 1, 0.1f, 1.0f);
  add("lm_head.weight", p.vocab, p.hidden, 2.0f / std::sqrt(float(p.hidden)), 0);
  return m;
}

std::vector<float> laneWeights(const MasterModel& m, const std::string& name, Lane lane, const PackOptions& opt) {
  const auto& w = m.weights.at(name);
  if (lane == Lane::bf16 || !isProjection(name)) return w;
  const auto [rows, cols] = m.shapes.at(name);
  const bool q4 = lane == Lane::q4;
  return quantise(w, rows, cols, q4, opt.scaleDtype, q4 ? opt.q4ZeroPoint : 127).dequant;
}

std::string topologyJson(const GeometryProfile& p, bool tied, bool headScreen, bool f16Scales) {
  std::string s = "{\"schema\":\"corvantis.topology.v1\",\"format\":\"zantwght\",\"modelName\":\"qx11-test-" + p.name +
                  "\",\"modelType\":\"llama\",\"sourceSha256\":\"" + std::string(64, 'a') + "\"";
  auto num = [&](const char* k, uint32_t v) { s += ",\"" + std::string(k) + "\":" + std::to_string(v); };
  num("layers", p.layers);
  num("hidden", p.hidden);
  num("inter", p.inter);
  num("qHeads", p.qHeads);
  num("kvHeads", p.kvHeads);
  num("headDim", p.headDim);
  num("vocab", p.vocab);
  num("block", 32);
  s += std::string(",\"tiedEmbeddings\":") + (tied ? "true" : "false");
  s += ",\"ropeTheta\":5000000";
  if (f16Scales) s += ",\"scaleDtype\":\"float16\"";
  s += std::string(",\"headScreen\":") + (headScreen ? "true" : "false") + "}";
  return s;
}

PackSpec packSpec(const MasterModel& m, Lane lane, const PackOptions& opt) {
  const GeometryProfile& p = m.profile;
  PackSpec spec;
  const bool f16 = lane != Lane::bf16 && opt.scaleDtype == 2;
  const std::string topo = topologyJson(p, opt.tiedEmbeddings, opt.headScreen, f16);
  EntrySpec t;
  t.name = "corvantis.topology";
  t.dtype = 6;
  t.encoding = 1;
  t.shape = {topo.size()};
  t.payload.assign(topo.begin(), topo.end());
  spec.entries.push_back(std::move(t));
  auto raw = [&](const std::string& name) {
    const auto [rows, cols] = m.shapes.at(name);
    std::vector<uint64_t> shape = cols == 1 ? std::vector<uint64_t>{rows} : std::vector<uint64_t>{rows, cols};
    spec.entries.push_back(rawEntry(name, shape, bf16Bytes(m.weights.at(name))));
  };
  auto projection = [&](const std::string& name) {
    if (lane == Lane::bf16) return raw(name);
    const auto [rows, cols] = m.shapes.at(name);
    const bool q4 = lane == Lane::q4;
    const uint16_t zp = q4 ? opt.q4ZeroPoint : 127;
    spec.entries.push_back(blkqEntry(name, rows, cols, q4, opt.scaleDtype, zp,
                                     quantise(m.weights.at(name), rows, cols, q4, opt.scaleDtype, zp)));
  };
  raw("model.embed_tokens.weight");
  for (uint32_t l = 0; l < p.layers; ++l) {
    raw(layerName(l, "input_layernorm.weight"));
    for (int s = 0; s < 4; ++s) projection(layerName(l, kProjections[s]));
    raw(layerName(l, "post_attention_layernorm.weight"));
    for (int s = 4; s < 7; ++s) projection(layerName(l, kProjections[s]));
  }
  raw("model.norm.weight");
  if (!opt.tiedEmbeddings) raw("lm_head.weight");
  if (opt.headScreen) {
    const auto [rows, cols] = m.shapes.at("lm_head.weight");
    spec.entries.push_back(blkqEntry("lm_head.blkq8", rows, cols, false, 2, 127,
                                     quantise(m.weights.at("lm_head.weight"), rows, cols, false, 2, 127)));
  }
  return spec;
}

void writeSparseModelPack(const std::filesystem::path& path, const GeometryProfile& p, Lane lane) {
  PackSpec spec;
  const std::string topo = topologyJson(p, false, false, lane != Lane::bf16);
  EntrySpec t;
  t.name = "corvantis.topology";
  t.dtype = 6;
  t.shape = {topo.size()};
  t.payload.assign(topo.begin(), topo.end());
  spec.entries.push_back(std::move(t));
  auto hole = [&](const std::string& name, std::vector<uint64_t> shape) {
    EntrySpec e;
    e.name = name;
    uint64_t n = 2;
    for (auto d : shape) n *= d;
    e.shape = std::move(shape);
    e.bytesOverride = n;
    spec.entries.push_back(std::move(e));
  };
  // A BLKQ frame of zero-sized planes gives the header; the planes follow as holes.
  auto projection = [&](const std::string& name, uint64_t rows, uint64_t cols) {
    if (lane == Lane::bf16) return hole(name, {rows, cols});
    const bool q4 = lane == Lane::q4;
    const uint64_t codeBytes = rows * (q4 ? cols / 2 : cols), scaleBytes = rows * (cols / 32) * 2;
    PlaneSpec codes{"codes", "uint8", {rows, q4 ? cols / 2 : cols}, {}};
    PlaneSpec scales{"scales", "float16", {rows, cols / 32}, {}};
    std::vector<uint8_t> frame = blkqFrame(codes, scales);
    // Patch the plane records: scales start after the codes, sizes are the real ones.
    const uint32_t dirStart = 40;
    uint64_t data = codeBytes + scaleBytes;
    std::memcpy(frame.data() + 24, &data, 8);
    size_t rec = dirStart + 4;
    for (int i = 0; i < 2; ++i) {
      uint16_t nameLen, typeLen;
      uint32_t dims;
      std::memcpy(&nameLen, frame.data() + rec, 2);
      std::memcpy(&typeLen, frame.data() + rec + 2, 2);
      std::memcpy(&dims, frame.data() + rec + 4, 4);
      const uint64_t off = i == 0 ? 0 : codeBytes, bytes = i == 0 ? codeBytes : scaleBytes;
      std::memcpy(frame.data() + rec + 8, &off, 8);
      std::memcpy(frame.data() + rec + 16, &bytes, 8);
      rec += 24 + nameLen + typeLen + 8 * dims + 32;
    }
    EntrySpec e;
    e.name = name;
    e.dtype = 6;
    e.encoding = q4 ? 9 : 8;
    e.shape = {rows, cols};
    e.quantFlags = 1;
    e.blockSize = 32;
    e.scaleDtype = 2;
    e.zeroPoint = q4 ? 8 : 127;
    e.columns = cols;
    e.bytesOverride = frame.size() + data;
    e.payload = std::move(frame);
    spec.entries.push_back(std::move(e));
  };
  const uint64_t kvDim = uint64_t{p.kvHeads} * p.headDim;
  hole("model.embed_tokens.weight", {p.vocab, p.hidden});
  for (uint32_t l = 0; l < p.layers; ++l) {
    hole(layerName(l, "input_layernorm.weight"), {p.hidden});
    projection(layerName(l, "self_attn.q_proj.weight"), p.hidden, p.hidden);
    projection(layerName(l, "self_attn.k_proj.weight"), kvDim, p.hidden);
    projection(layerName(l, "self_attn.v_proj.weight"), kvDim, p.hidden);
    projection(layerName(l, "self_attn.o_proj.weight"), p.hidden, p.hidden);
    hole(layerName(l, "post_attention_layernorm.weight"), {p.hidden});
    projection(layerName(l, "mlp.gate_proj.weight"), p.inter, p.hidden);
    projection(layerName(l, "mlp.up_proj.weight"), p.inter, p.hidden);
    projection(layerName(l, "mlp.down_proj.weight"), p.hidden, p.inter);
  }
  hole("model.norm.weight", {p.hidden});
  hole("lm_head.weight", {p.vocab, p.hidden});
  writeSparsePack(path, spec);
}

uint32_t byteToChar(uint8_t b) {
  if ((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174) return b;
  uint32_t n = 0;
  for (uint32_t c = 0; c < b; ++c) {
    if (!((c >= 33 && c <= 126) || (c >= 161 && c <= 172) || c >= 174)) ++n;
  }
  return 256 + n;
}

std::string utf8Of(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

namespace {

std::string jsonEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

const char* kCorpus =
    "The quick brown fox jumps over the lazy dog. A model server scores decisions for coding agents, "
    "reads packs of weights and runs the layers in blocks. Tokens are merged by rank; the rank of a pair "
    "decides which merge comes first. int main() { return 0; } for (int i = 0; i < 10; ++i) sum += i; "
    "Decisions: steer, follow-up, todo, interrupt, answer. The agent works while the user types a new "
    "message, and the gate decides what to do with it. 12345 67890 2026-12-17 09:30 UTC. "
    "def score(text): return model.encode(text) # python code with comments and strings 'quoted' "
    "\"double\" and more words: attention, prefill, decode, residual, normalisation, rotary, position.";

}  // namespace

TokenizerSpec tokenizerSpec(uint32_t vocab) {
  // Symbols: added tokens first, then the byte alphabet, then learned merges.
  std::vector<std::string> idText = {"<unk>", "<s>", "</s>"};
  std::vector<std::string> byteSym(256);
  for (int b = 0; b < 256; ++b) {
    byteSym[b] = utf8Of(byteToChar(static_cast<uint8_t>(b)));
    idText.push_back(byteSym[b]);
  }
  // Words of the corpus as byte-level symbol sequences (a leading space stays attached).
  std::map<std::vector<std::string>, int> words;
  const std::string corpus = kCorpus;
  size_t i = 0;
  while (i < corpus.size()) {
    size_t j = i + 1;
    while (j < corpus.size() && corpus[j] != ' ') ++j;
    std::vector<std::string> w;
    for (size_t k = i; k < j; ++k) w.push_back(byteSym[static_cast<uint8_t>(corpus[k])]);
    ++words[w];
    i = j;
  }
  std::vector<std::pair<std::string, std::string>> merges;
  std::set<std::string> known(idText.begin(), idText.end());
  const size_t mergeCap = std::min<size_t>(vocab, 4000);
  while (idText.size() < mergeCap) {
    std::map<std::pair<std::string, std::string>, int> counts;
    for (const auto& [w, n] : words) {
      for (size_t k = 0; k + 1 < w.size(); ++k) counts[{w[k], w[k + 1]}] += n;
    }
    if (counts.empty()) break;
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it) {
      if (it->second > best->second) best = it;
    }
    const auto pair = best->first;
    const std::string joined = pair.first + pair.second;
    merges.push_back(pair);
    if (known.insert(joined).second) idText.push_back(joined);
    std::map<std::vector<std::string>, int> next;
    for (const auto& [w, n] : words) {
      std::vector<std::string> out;
      for (size_t k = 0; k < w.size(); ++k) {
        if (k + 1 < w.size() && w[k] == pair.first && w[k + 1] == pair.second) {
          out.push_back(joined);
          ++k;
        } else {
          out.push_back(w[k]);
        }
      }
      next[out] += n;
    }
    words = std::move(next);
  }
  // Fill the rest of the id space with entries no merge produces.
  for (uint32_t n = 0; idText.size() < vocab; ++n) idText.push_back("<extra_" + std::to_string(n) + ">");
  if (idText.size() > vocab) idText.resize(vocab);

  return {idText, merges};
}

std::string tokenizerJson(uint32_t vocab) {
  const TokenizerSpec spec = tokenizerSpec(vocab);
  const auto& idText = spec.idText;
  const auto& merges = spec.merges;
  std::string s = "{\"version\":\"1.0\",\"added_tokens\":[";
  const char* added[3] = {"<unk>", "<s>", "</s>"};
  for (int k = 0; k < 3; ++k) {
    if (k) s += ",";
    s += "{\"id\":" + std::to_string(k) + ",\"content\":\"" + added[k] + "\",\"special\":true}";
  }
  // The engine reads only the model and added tokens; the pre-tokenizer and decoder
  // sections describe the same pipeline for other readers (the HF tokenizers libraries).
  s += "],\"normalizer\":null,\"pre_tokenizer\":{\"type\":\"Sequence\",\"pretokenizers\":["
       "{\"type\":\"Split\",\"pattern\":{\"Regex\":\"\\\\p{N}{1,3}\"},\"behavior\":\"Isolated\",\"invert\":false},"
       "{\"type\":\"Split\",\"pattern\":{\"Regex\":\"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\\\r\\\\n\\\\p{L}\\\\p{N}]?\\\\p{L}+|"
       "\\\\p{N}+| ?[^\\\\s\\\\p{L}\\\\p{N}]+[\\\\r\\\\n]*|\\\\s*[\\\\r\\\\n]+|\\\\s+(?!\\\\S)|\\\\s+\"},"
       "\"behavior\":\"Isolated\",\"invert\":false},"
       "{\"type\":\"ByteLevel\",\"add_prefix_space\":false,\"trim_offsets\":false,\"use_regex\":false}]},"
       "\"post_processor\":null,\"decoder\":{\"type\":\"ByteLevel\",\"add_prefix_space\":false,"
       "\"trim_offsets\":false,\"use_regex\":false},";
  s += "\"model\":{\"type\":\"BPE\",\"vocab\":{";
  for (size_t id = 0; id < idText.size(); ++id) {
    if (id) s += ",";
    s += "\"" + jsonEscape(idText[id]) + "\":" + std::to_string(id);
  }
  s += "},\"merges\":[";
  for (size_t k = 0; k < merges.size(); ++k) {
    if (k) s += ",";
    s += "\"" + jsonEscape(merges[k].first + " " + merges[k].second) + "\"";
  }
  s += "]}}";
  return s;
}

std::vector<uint8_t> safetensorsBytes(const std::vector<SafeTensor>& tensors, bool withMetadata) {
  std::string header = "{";
  if (withMetadata) header += "\"__metadata__\":{\"format\":\"pt\"}";
  uint64_t at = 0;
  for (const auto& t : tensors) {
    if (header.size() > 1) header += ",";
    header += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
    for (size_t i = 0; i < t.shape.size(); ++i) header += (i ? "," : "") + std::to_string(t.shape[i]);
    header += "],\"data_offsets\":[" + std::to_string(at) + "," + std::to_string(at + t.bytes.size()) + "]}";
    at += t.bytes.size();
  }
  header += "}";
  while (header.size() % 8) header += ' ';
  const uint64_t n = header.size();
  std::vector<uint8_t> out(8 + n + at);
  std::memcpy(out.data(), &n, 8);
  std::memcpy(out.data() + 8, header.data(), n);
  size_t pos = 8 + n;
  for (const auto& t : tensors) {
    if (!t.bytes.empty()) std::memcpy(out.data() + pos, t.bytes.data(), t.bytes.size());
    pos += t.bytes.size();
  }
  return out;
}

std::vector<SafeTensor> loraTensors(const GeometryProfile& p, uint32_t rank, uint64_t seed, float bScale) {
  const char* names[7] = {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                          "mlp.gate_proj",    "mlp.up_proj",      "mlp.down_proj"};
  const uint64_t q = uint64_t{p.qHeads} * p.headDim, kv = uint64_t{p.kvHeads} * p.headDim;
  const uint64_t ins[7] = {p.hidden, p.hidden, p.hidden, q, p.hidden, p.hidden, p.inter};
  const uint64_t outs[7] = {q, kv, kv, p.hidden, p.inter, p.inter, p.hidden};
  Prng rng(seed);
  auto matrix = [&](uint64_t rows, uint64_t cols, float scale) {
    std::vector<uint8_t> bytes(rows * cols * 4);
    for (uint64_t i = 0; i < rows * cols; ++i) {
      const float v = scale * rng.normalish();
      std::memcpy(bytes.data() + i * 4, &v, 4);
    }
    return bytes;
  };
  std::vector<SafeTensor> out;
  for (uint32_t l = 0; l < p.layers; ++l) {
    for (int s = 0; s < 7; ++s) {
      const std::string stem = "model.layers." + std::to_string(l) + "." + names[s];
      out.push_back({stem + ".lora_A", "F32", {rank, ins[s]}, matrix(rank, ins[s], 1.0f / std::sqrt(float(ins[s])))});
      out.push_back({stem + ".lora_B", "F32", {outs[s], rank}, matrix(outs[s], rank, bScale)});
    }
  }
  return out;
}

std::string loraManifest(uint32_t rank, double alpha, uint32_t modules) {
  return "{\"schema\":\"lathmer.corvantis-quorin-adapter.v1\",\"rank\":" + std::to_string(rank) +
         ",\"alpha\":" + std::to_string(alpha) + ",\"modules\":" + std::to_string(modules) + "}";
}

void writeModelDir(const std::filesystem::path& dir, const MasterModel& m, const PackOptions& opt) {
  std::filesystem::create_directories(dir);
  for (Lane lane : {Lane::bf16, Lane::q8, Lane::q4}) writeFile(dir / laneFile(lane), serializePack(packSpec(m, lane, opt)));
  const std::string tok = tokenizerJson(m.profile.vocab);
  writeFile(dir / "tokenizer.json", std::vector<uint8_t>(tok.begin(), tok.end()));
  std::string manifest = "{\"components\":{";
  bool first = true;
  for (const char* name : {"text.bin", "text-q8.bin", "text-q4.bin", "tokenizer.json"}) {
    auto digest = base::digest::blake3_file(dir / name);
    if (!digest) throw std::runtime_error("blake3 of " + std::string(name));
    manifest += std::string(first ? "" : ",") + "\"" + name + "\":{\"blake3\":\"" + *digest + "\"}";
    first = false;
  }
  manifest += "}}";
  writeFile(dir / "MANIFEST.json", std::vector<uint8_t>(manifest.begin(), manifest.end()));
}

}  // namespace qx11::testgen
