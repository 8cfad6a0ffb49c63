// Planning of speculative verification blocks: the configured list of block widths,
// the width for a proposal, a pack's default draft-stop value, "chain plus siblings"
// tree blocks and how much of such a block the target accepted. Pure functions; a
// decoder built on the verifier supplies the drafts.
//
//   auto widths = qx11ParseVerifyWidths("4,8,12,16");
//   Qx11TreeBlock b = qx11PlanSiblings(root, chain, n, siblings, qx11PickVerifyWidth(widths, n));
//   uint32_t row, next, accepted = qx11AcceptSiblings(b, posteriors, &row, &next);
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace qx11 {

struct Qx11Pack;

inline constexpr std::array<uint32_t, 4> kQx11VerifyWidths = {4, 8, 12, 16};
inline const std::vector<uint32_t> kQx11DefaultVerifyWidths = {4, 8, 12, 16};
inline constexpr uint32_t kQx11NoSibling = 0xFFFFFFFFu;

struct Qx11TreeBlock {
  std::array<uint32_t, 16> tokens{};
  std::array<uint32_t, 16> parents{};
  std::array<uint32_t, 16> siblingOf{};
  uint32_t width = 0;
  uint32_t chainLength = 0;
  uint32_t siblingCount = 0;
};

// Empty when the text is null, empty or invalid.
std::vector<uint32_t> qx11ParseVerifyWidths(const char* text);
// Failures throw Qx11Error with prefix "qx11-verify16".
uint32_t qx11PickVerifyWidth(const std::vector<uint32_t>& widths, uint32_t n);
float qx11DefaultDraftStop(const Qx11Pack& pack);
Qx11TreeBlock qx11PlanSiblings(uint32_t root, const uint32_t* chain, uint32_t n, const uint32_t* siblings,
                               uint32_t width);
uint32_t qx11AcceptSiblings(const Qx11TreeBlock& block, const uint32_t* posteriors, uint32_t* acceptedRow,
                            uint32_t* next);

}  // namespace qx11
