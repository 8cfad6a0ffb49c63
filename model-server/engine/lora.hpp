// LoRA adapters of the text model: a low-rank update scale x B (A x) for every
// projection of every layer, read from a JSON manifest and a safetensors file of f32
// matrices, packed into one buffer (A then B of each module, layer by layer).
//
//   QxLora lora;
//   lora.load("adapter.safetensors", "adapter.json", &device, g.layers, g.hidden, g.inter, qDim, kvDim);
//   session.adapter = &lora;   // the forward, the step and the prefill apply it
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "model-server/engine/cpu_device.hpp"

namespace qx11 {

struct QxLoraModule {
  uint32_t inDim = 0, outDim = 0;
  uint64_t aOffset = 0, bOffset = 0;  // byte offsets into buffer
};

inline constexpr const char* kLoraSchema = "lathmer.corvantis-quorin-adapter.v1";

struct QxLora {
  bool loaded = false;
  uint32_t rank = 0;
  float scale = 0;
  CpuBuffer buffer;
  std::unordered_map<uint32_t, QxLoraModule> modules;  // key: layer * 7 + slot
  std::string source;

  // Failures throw Qx11Error with prefix "qx-lora".
  void load(const std::string& weightsPath, const std::string& manifestPath, CpuDevice* device, uint32_t layers,
            uint32_t hidden, uint32_t inter, uint32_t qDim, uint32_t kvDim);
  void roundToBf16();

  const float* a(const QxLoraModule& m) const { return reinterpret_cast<const float*>(buffer.data() + m.aOffset); }
  const float* b(const QxLoraModule& m) const { return reinterpret_cast<const float*>(buffer.data() + m.bOffset); }
};

// Host reference (double accumulation): y[i + rows * j] += scale * B (A x_i), y output-major.
void qx11LoraRefAdd(const QxLora& adapter, uint32_t layer, uint32_t module, const uint16_t* x, uint32_t rows, float* y);

// The engine's f32 form used by the step and the prefill: out[r * stride + j] +=
// scale * (B (A x_r))[j], x rows of f32 inputs. Refuses a missing module with
// "<prefix>: <message>".
void qx11LoraAddRows(CpuDevice& device, const QxLora& adapter, uint32_t layer, uint32_t module, const float* x,
                     uint32_t rows, float* out, size_t stride, const char* prefix, const char* missingMessage);

}  // namespace qx11
