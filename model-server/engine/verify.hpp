// Speculative block verification: a block of 4, 8, 12 or 16 proposed tokens placed in
// the next cache slots runs through the whole target model in one pass and yields the
// target's own next token after every row (argmax, or the step's sampler). Rows form a
// chain, or a tree where each row names an earlier parent: a tree row sees the cached
// prefix and the rows on its path, at rotary position P + depth. After accepting a tree
// path the caller moves the accepted rows' cache slots with qx11VerifyMoveRow.
//
//   Qx11Verify16 v;
//   auto posteriors = qx11StepVerify16Batched(v, step, tokens);
//   qx11StepVerifyTree(v, step, block.tokens.data(), block.parents.data(), block.width, out);
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "model-server/engine/step.hpp"

namespace qx11 {

struct Qx11Pack;
struct Qx11Gemm;
struct Qx11Session;

struct Qx11Verify16 {
  Qx11Step* step = nullptr;
  Qx11Session* session = nullptr;
  Qx11Pack* pack = nullptr;
  Qx11Gemm* gemm = nullptr;
  std::array<uint32_t, 8> geometry{};  // hidden, inter, qHeads, kvHeads, headDim, vocab, layers, maxSeq
  bool busy = false;
  std::vector<uint32_t> tapLayers;
  const void* tapHistory = nullptr;
  RowBuffers rows;  // sixteen rows
  uint64_t commits = 0;
  uint32_t lastDispatches = 0;
};

// An encoded block; on the CPU the model runs when the block is committed.
struct Qx11VerifyEncoded {
  bool pending = false;
  uint32_t width = 0;
  uint32_t position = 0;
  uint32_t dispatches = 0;
  uint64_t startNs = 0;
  bool tree = false;
};

// Every failure throws Qx11Error with prefix "qx11-verify16".
void qx11Verify16Validate(const Qx11Verify16& helper, const Qx11Step& step);
void qx11Verify16Init(Qx11Verify16& helper, Qx11Step& step);
void qx11Verify16Free(Qx11Verify16& helper);
Qx11VerifyEncoded qx11VerifyEncode(Qx11Verify16& helper, Qx11Step& step, uint32_t width, bool tree);
void qx11VerifyCommit(Qx11Verify16& helper, Qx11Step& step, Qx11VerifyEncoded& encoded, const uint32_t* tokens,
                      uint32_t* out, const uint32_t* parents);
std::array<uint32_t, 16> qx11StepVerify16Batched(Qx11Verify16& helper, Qx11Step& step,
                                                 const std::array<uint32_t, 16>& tokens);
void qx11StepVerifyBatched(Qx11Verify16& helper, Qx11Step& step, const uint32_t* tokens, uint32_t width, uint32_t* out);
void qx11StepVerifyTree(Qx11Verify16& helper, Qx11Step& step, const uint32_t* tokens, const uint32_t* parents,
                        uint32_t width, uint32_t* out);
void qx11VerifyMoveRow(Qx11Verify16& helper, Qx11Step& step, uint32_t from, uint32_t to);

}  // namespace qx11
