#include "model-server/testing/gguf_writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "model-server/engine/bf16.hpp"

namespace qx11::testgen {
namespace {

enum : uint32_t { kU32 = 4, kI32 = 5, kF32 = 6, kString = 8, kArray = 9 };
enum : uint32_t { kGgmlF32 = 0, kGgmlQ4_0 = 2, kGgmlQ8_0 = 8, kGgmlBf16 = 30 };

struct Out {
  std::vector<uint8_t> b;
  template <typename T>
  void put(T v) {
    const size_t at = b.size();
    b.resize(at + sizeof(T));
    std::memcpy(b.data() + at, &v, sizeof(T));
  }
  void str(const std::string& s) {
    put<uint64_t>(s.size());
    b.insert(b.end(), s.begin(), s.end());
  }
};

struct Tensor {
  std::string name;
  std::vector<uint64_t> ne;  // innermost first
  uint32_t type;
  std::vector<uint8_t> data;
};

std::string layerName(uint32_t l, const char* rest) { return "model.layers." + std::to_string(l) + "." + rest; }

// Half-split rotary pairs (i, i + D/2) become llama.cpp's adjacent pairs (2i, 2i + 1).
std::vector<uint64_t> permutedRows(uint64_t rows, uint32_t headDim) {
  std::vector<uint64_t> src(rows);
  const uint32_t half = headDim / 2;
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t head = r / headDim, j = r % headDim;
    src[r] = head * headDim + (j % 2 == 0 ? j / 2 : half + j / 2);
  }
  return src;
}

// Rows of a weight matrix in the lane's exact values, with an optional row order.
std::vector<uint8_t> encodeRows(const std::vector<float>& w, uint64_t rows, uint64_t cols, Lane lane,
                                const std::vector<uint64_t>* order, uint32_t& type) {
  std::vector<uint8_t> out;
  if (lane == Lane::bf16) {
    type = kGgmlBf16;
    out.resize(rows * cols * 2);
    for (uint64_t r = 0; r < rows; ++r) {
      const uint64_t s = order ? (*order)[r] : r;
      for (uint64_t c = 0; c < cols; ++c) {
        const uint16_t h = f32ToBf16(w[s * cols + c]);
        std::memcpy(out.data() + (r * cols + c) * 2, &h, 2);
      }
    }
    return out;
  }
  // Quantise the master weights exactly as the pack writer does (f16 block scale from
  // the block maximum, codes rounded to nearest), so Q8_0 / Q4_0 hold the lane's values.
  const bool q4 = lane == Lane::q4;
  type = q4 ? kGgmlQ4_0 : kGgmlQ8_0;
  const size_t blockBytes = q4 ? 18 : 34;
  out.resize(rows * (cols / 32) * blockBytes);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t s = order ? (*order)[r] : r;
    for (uint64_t b = 0; b < cols / 32; ++b) {
      const float* v = &w[s * cols + b * 32];
      float amax = 0;
      for (int c = 0; c < 32; ++c) amax = std::max(amax, std::fabs(v[c]));
      const uint16_t d16 = f32ToF16(amax / (q4 ? 7.0f : 127.0f));
      const float d = f16ToF32(d16);
      uint8_t* blk = out.data() + (r * (cols / 32) + b) * blockBytes;
      std::memcpy(blk, &d16, 2);
      for (int c = 0; c < 32; ++c) {
        const long q = d == 0 ? 0 : std::lround(v[c] / d);
        if (q4) {
          const uint8_t nib = static_cast<uint8_t>(std::clamp<long>(q + 8, 0, 15));
          uint8_t& byte = blk[2 + (c % 16)];
          byte = static_cast<uint8_t>(c < 16 ? (byte & 0xF0) | nib : (byte & 0x0F) | (nib << 4));
        } else {
          blk[2 + c] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp<long>(q, -127, 127)));
        }
      }
    }
  }
  return out;
}

std::vector<uint8_t> f32Bytes(const std::vector<float>& w) {
  std::vector<uint8_t> out(w.size() * 4);
  std::memcpy(out.data(), w.data(), out.size());
  return out;
}

}  // namespace

void writeGguf(const std::filesystem::path& path, const MasterModel& m, Lane lane) {
  const GeometryProfile& p = m.profile;
  const TokenizerSpec tok = tokenizerSpec(p.vocab);
  std::vector<Tensor> tensors;
  auto raw = [&](const std::string& name, const std::string& ggufName) {
    const auto [rows, cols] = m.shapes.at(name);
    uint32_t type = 0;
    Tensor t{ggufName, cols == 1 ? std::vector<uint64_t>{rows} : std::vector<uint64_t>{cols, rows}, 0, {}};
    if (cols == 1) {
      t.type = kGgmlF32;
      t.data = f32Bytes(m.weights.at(name));
    } else {
      t.data = encodeRows(m.weights.at(name), rows, cols, Lane::bf16, nullptr, type);
      t.type = type;
    }
    tensors.push_back(std::move(t));
  };
  auto proj = [&](const std::string& name, const std::string& ggufName, bool rope, uint32_t heads) {
    const auto [rows, cols] = m.shapes.at(name);
    const auto& w = m.weights.at(name);
    const auto order = permutedRows(rows, p.headDim);
    uint32_t type = 0;
    auto data = encodeRows(w, rows, cols, lane, rope ? &order : nullptr, type);
    (void)heads;
    tensors.push_back({ggufName, {cols, rows}, type, std::move(data)});
  };
  raw("model.embed_tokens.weight", "token_embd.weight");
  for (uint32_t l = 0; l < p.layers; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    raw(layerName(l, "input_layernorm.weight"), b + "attn_norm.weight");
    proj(layerName(l, "self_attn.q_proj.weight"), b + "attn_q.weight", true, p.qHeads);
    proj(layerName(l, "self_attn.k_proj.weight"), b + "attn_k.weight", true, p.kvHeads);
    proj(layerName(l, "self_attn.v_proj.weight"), b + "attn_v.weight", false, 0);
    proj(layerName(l, "self_attn.o_proj.weight"), b + "attn_output.weight", false, 0);
    raw(layerName(l, "post_attention_layernorm.weight"), b + "ffn_norm.weight");
    proj(layerName(l, "mlp.gate_proj.weight"), b + "ffn_gate.weight", false, 0);
    proj(layerName(l, "mlp.up_proj.weight"), b + "ffn_up.weight", false, 0);
    proj(layerName(l, "mlp.down_proj.weight"), b + "ffn_down.weight", false, 0);
  }
  raw("model.norm.weight", "output_norm.weight");
  raw("lm_head.weight", "output.weight");

  Out o;
  o.put<uint32_t>(0x46554747u);  // "GGUF"
  o.put<uint32_t>(3);
  o.put<uint64_t>(tensors.size());
  const uint64_t kvCount = 19;
  o.put<uint64_t>(kvCount);
  auto kvStr = [&](const char* k, const std::string& v) { o.str(k); o.put<uint32_t>(kString); o.str(v); };
  auto kvU32 = [&](const char* k, uint32_t v) { o.str(k); o.put<uint32_t>(kU32); o.put<uint32_t>(v); };
  auto kvF32 = [&](const char* k, float v) { o.str(k); o.put<uint32_t>(kF32); o.put<float>(v); };
  kvStr("general.architecture", "llama");
  kvStr("general.name", "qx11-test-" + p.name);
  kvU32("general.alignment", 32);
  kvU32("llama.context_length", std::max<uint32_t>(p.ctx, 256));
  kvU32("llama.embedding_length", p.hidden);
  kvU32("llama.block_count", p.layers);
  kvU32("llama.feed_forward_length", p.inter);
  kvU32("llama.attention.head_count", p.qHeads);
  kvU32("llama.attention.head_count_kv", p.kvHeads);
  kvU32("llama.rope.dimension_count", p.headDim);
  kvF32("llama.rope.freq_base", 5000000.0f);
  kvF32("llama.attention.layer_norm_rms_epsilon", 1e-6f);
  kvStr("tokenizer.ggml.model", "gpt2");
  kvStr("tokenizer.ggml.pre", "default");
  o.str("tokenizer.ggml.tokens");
  o.put<uint32_t>(kArray);
  o.put<uint32_t>(kString);
  o.put<uint64_t>(tok.idText.size());
  for (const auto& t : tok.idText) o.str(t);
  o.str("tokenizer.ggml.token_type");
  o.put<uint32_t>(kArray);
  o.put<uint32_t>(kI32);
  o.put<uint64_t>(tok.idText.size());
  for (size_t i = 0; i < tok.idText.size(); ++i) o.put<int32_t>(i < 3 ? 3 : 1);
  o.str("tokenizer.ggml.merges");
  o.put<uint32_t>(kArray);
  o.put<uint32_t>(kString);
  o.put<uint64_t>(tok.merges.size());
  for (const auto& [a, b] : tok.merges) o.str(a + " " + b);
  kvU32("tokenizer.ggml.bos_token_id", 1);
  kvU32("tokenizer.ggml.eos_token_id", 2);
  // Tensor infos, data offsets aligned to 32.
  uint64_t offset = 0;
  std::vector<uint64_t> offsets;
  for (const auto& t : tensors) {
    offset = (offset + 31) / 32 * 32;
    offsets.push_back(offset);
    offset += t.data.size();
  }
  for (size_t i = 0; i < tensors.size(); ++i) {
    o.str(tensors[i].name);
    o.put<uint32_t>(static_cast<uint32_t>(tensors[i].ne.size()));
    for (uint64_t d : tensors[i].ne) o.put<uint64_t>(d);
    o.put<uint32_t>(tensors[i].type);
    o.put<uint64_t>(offsets[i]);
  }
  o.b.resize((o.b.size() + 31) / 32 * 32, 0);
  const size_t dataStart = o.b.size();
  o.b.resize(dataStart + offset, 0);
  for (size_t i = 0; i < tensors.size(); ++i) {
    std::memcpy(o.b.data() + dataStart + offsets[i], tensors[i].data.data(), tensors[i].data.size());
  }
  writeFile(path, o.b);
}

}  // namespace qx11::testgen
