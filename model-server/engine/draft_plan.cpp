#include "model-server/engine/draft_plan.hpp"

#include <cerrno>
#include <cstdlib>

#include "model-server/engine/pack.hpp"
#include "model-server/engine/qx11_error.hpp"

namespace qx11 {
namespace {
[[noreturn]] void die(const std::string& m) { qx11Fail("qx11-verify16", m); }
}  // namespace

std::vector<uint32_t> qx11ParseVerifyWidths(const char* text) {
  if (!text || !*text) return {};
  std::vector<uint32_t> out;
  const char* p = text;
  for (;;) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p || errno == ERANGE || v >= (1ull << 32)) return {};
    bool member = false;
    for (uint32_t w : kQx11VerifyWidths) member |= v == w;
    if (!member || (!out.empty() && v <= out.back())) return {};
    out.push_back(static_cast<uint32_t>(v));
    p = end;
    if (*p == '\0') break;
    if (*p != ',') return {};
    ++p;
    if (*p == '\0') break;
  }
  if (out.empty() || out.back() != 16) return {};
  return out;
}

uint32_t qx11PickVerifyWidth(const std::vector<uint32_t>& widths, uint32_t n) {
  for (uint32_t w : widths) {
    if (uint64_t{w} >= uint64_t{n} + 1) return w;
  }
  die("no verify width holds the proposal");
}

float qx11DefaultDraftStop(const Qx11Pack& pack) {
  if (pack.layers.empty() || !pack.layers[0].q) die("pack without layer projections");
  const uint16_t e = pack.layers[0].q->encoding;
  if (e == kEncBlkq8 || e == kEncBlkq4) return 0.2f;
  if (e == kEncRaw) return 0.1f;
  die("pack without a supported storage encoding");
}

Qx11TreeBlock qx11PlanSiblings(uint32_t root, const uint32_t* chain, uint32_t n, const uint32_t* siblings,
                               uint32_t width) {
  if (width > 16 || uint64_t{n} + 1 > width) die("SPEC-23 chain does not fit the verify width");
  Qx11TreeBlock b;
  b.width = width;
  b.chainLength = n;
  b.tokens.fill(root);
  for (uint32_t i = 1; i <= n; ++i) {
    b.tokens[i] = chain[i - 1];
    b.parents[i] = i - 1;
  }
  if (siblings) {
    uint32_t next = n + 1;
    for (uint32_t g = 1; g <= n && next < width; ++g) {
      if (siblings[g - 1] == kQx11NoSibling) continue;
      b.tokens[next] = siblings[g - 1];
      b.parents[next] = g - 1;
      b.siblingOf[b.siblingCount++] = g;
      ++next;
    }
  }
  return b;
}

uint32_t qx11AcceptSiblings(const Qx11TreeBlock& b, const uint32_t* posteriors, uint32_t* acceptedRow, uint32_t* next) {
  uint32_t accepted = 0;
  while (accepted < b.chainLength && b.tokens[accepted + 1] == posteriors[accepted]) ++accepted;
  uint32_t row = 0, last = accepted;
  for (uint32_t k = 0; k < b.siblingCount; ++k) {
    const uint32_t r = b.chainLength + 1 + k;
    if (b.siblingOf[k] == accepted + 1 && b.tokens[r] == posteriors[accepted]) {
      row = r;
      last = r;
      ++accepted;
      break;
    }
  }
  *acceptedRow = row;
  *next = posteriors[last];
  return accepted;
}

}  // namespace qx11
