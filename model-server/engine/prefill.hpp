// Wide prefill: pushes a prompt through the model in blocks of many rows, writing the
// block's keys and values into the session cache, the taps into the step's history,
// and optionally running the output head on the last row to return the next token.
// On the CPU the "portable" attention is the only one; the wide selection line says
// why ("cpu backend").
//
//   Qx11PrefillWide pf;
//   qx11PrefillWideInit(pf, step, 512);
//   uint32_t next = qx11PrefillWide(pf, step, tokens, true);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model-server/engine/step.hpp"

namespace qx11 {

struct Qx11PrefillWide {
  Qx11Step* step = nullptr;
  uint32_t blockRows = 0;
  uint32_t hpt = 0;
  uint32_t splits = 0;  // 0: the wide attention is not selected
  bool causal = true;   // false for the instant decision tail (QX20_NONCAUSAL)
  RowBuffers buffers;
  uint64_t blocks = 0;
  double gpuSeconds = 0;  // wall seconds of the last call's blocks
};

// The reason a step's pack and geometry fall outside the prefill kernels, or nothing.
std::optional<std::string> qx11PrefillWideUnsupported(const Qx11Step& step);
void qx11PrefillWideInit(Qx11PrefillWide& helper, Qx11Step& step, uint32_t rows);
// Request-level failures (an id outside the vocabulary, a non-finite head) throw
// Qx11Error and leave the session position unchanged.
uint32_t qx11PrefillWide(Qx11PrefillWide& helper, Qx11Step& step, const std::vector<uint32_t>& tokens, bool wantHead);
void qx11PrefillWideFree(Qx11PrefillWide& helper);

}  // namespace qx11
