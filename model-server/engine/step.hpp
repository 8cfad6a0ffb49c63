// The decoding step and the row forward shared with the wide prefill.
//
// A Qx11Step turns a session into a decoder of single tokens: it owns the RoPE table of
// every position (cos, sin pairs in f32), the tap history ([position][tap][hidden] bf16)
// and the per-token row buffers. On the CPU a token runs to completion inside submit;
// the two submission slots keep their order and checks (a result is "in flight" until
// qx11StepWait collects it), so callers written for overlapped decoding still work.
//
//   Qx11Step step;
//   qx11StepInit(step, session, true);
//   qx11StepEnableTaps(step, {13, 20, 27, 34, 41});
//   uint32_t next = qx11StepDecode(step, token);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "model-server/engine/cpu_device.hpp"

namespace qx11 {

struct Qx11Session;
struct Qx11Geometry;
struct Qx21Sampler;

// Scratch rows of one forward pass (R rows): bf16 residual/normed/activations, f32
// projection outputs, as the prefill contract lays them out.
struct RowBuffers {
  uint32_t capacity = 0;
  CpuBuffer residual, normed, q, k, v, qRoped, attnF32, attnOut, sublayerOut, gate, up, act, logits, widened;
};

struct Qx11Step {
  Qx11Session* session = nullptr;
  const void* queue = nullptr;
  bool foldAdapters = true;
  CpuBuffer ropeTable;  // maxSeq x headDim/2 x (cos, sin)
  CpuBuffer tapHistory;
  std::vector<uint32_t> tapLayers;
  uint32_t captureStart = 0, captureRows = 0;
  CpuBuffer captureHidden;  // [window row][layer][hidden] bf16
  CpuBuffer captureInter;   // [window row][layer][inter] bf16
  RowBuffers rows;                // one row
  RowBuffers verifyRows;          // sixteen rows, allocated on first verification
  std::vector<float> lastLogits;  // logits of the last collected step
  std::vector<float> slotLogits[2];
  uint32_t slotResult[2] = {0, 0};
  bool slotBad[2] = {false, false};
  uint32_t oldest = 0;
  uint32_t inFlight = 0;
  uint32_t lastSlot = 1;
  uint64_t tokensDone = 0;
  uint64_t commits = 0;
  uint64_t lastWallNs = 0;
  double lastGpuMs = 0;
  Qx21Sampler* sampler = nullptr;  // draws the head's token when set; not owned
  bool tensorOps = false;          // projections on the TensorOps lane (same kernels on the CPU)
  // Segment GEMV shape of the fused lane (QX11_SEG_ROWS, QX11_SEG_SG): recorded for
  // status output; the CPU kernels do not depend on it.
  uint32_t segRows = 1, segSimdgroups = 2;
};

void qx11StepInit(Qx11Step& step, Qx11Session& session, bool foldAdapters);
void qx11StepFree(Qx11Step& step);
void qx11StepEnableTaps(Qx11Step& step, const std::vector<uint32_t>& layers);

void qx11StepSubmit(Qx11Step& step, uint32_t token, bool feedPrevious);
uint32_t qx11StepWait(Qx11Step& step);
uint32_t qx11StepDecode(Qx11Step& step, uint32_t token);
// Runs 16 tokens at position .. position + 15 in one pass; out[i] is the token chosen
// after tokens[0 .. i]. Advances position by 16.
std::array<uint32_t, 16> qx11StepVerify16(Qx11Step& step, const std::array<uint32_t, 16>& tokens);
void qx11StepEnableCapture(Qx11Step& step, uint32_t start, uint32_t rows);

// ---- shared with the wide prefill ----

void allocRowBuffers(RowBuffers& b, const Qx11Geometry& g, uint32_t rows);

// A tree block: row r's rotary position is p + depth[r] and it attends to the rows on
// its path from row 0 (path[r][0 .. depth[r]], ending with r itself).
struct Qx11BlockTree {
  std::array<uint32_t, 16> depth{};
  std::array<std::array<uint32_t, 17>, 16> path{};
};

struct ForwardOptions {
  bool causal = true;  // false: every row sees the whole block (QX20_NONCAUSAL)
  const char* loraPrefix = "qx11-step";
  const char* loraMissing = "adapter module missing";
  bool capture = true;  // record the capture window (token passes only)
  const Qx11BlockTree* tree = nullptr;
};

// Runs `n` tokens in cache slots p .. p + n - 1 through every layer: writes the layer
// caches, the taps, and leaves the final normalised rows in b.normed. Does not move
// the session's position. A missing adapter module fails with "<loraPrefix>: <loraMissing>".
void forwardRows(Qx11Step& step, RowBuffers& b, const uint32_t* tokens, uint32_t n, uint32_t p,
                 const ForwardOptions& options = {});

// Output head on row `row` of b.normed (cache position `position`): the argmax, or the
// attached sampler's draw; flags non-finite logits.
uint32_t headRow(Qx11Step& step, RowBuffers& b, uint32_t row, uint32_t position, bool* nonFinite);

}  // namespace qx11
