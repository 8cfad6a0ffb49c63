#include <gtest/gtest.h>

#include "model-server/engine/draft_plan.hpp"
#include "model-server/engine/pack.hpp"
#include "model-server/engine/qx11_error.hpp"

namespace qx11 {
namespace {

TEST(Qx11DraftPlan, ParseWidths) {
  const struct {
    const char* text;
    std::vector<uint32_t> want;
  } kCases[] = {
      {"4,8,12,16", {4, 8, 12, 16}}, {"16", {16}}, {"8,16,", {8, 16}}, {" 8,16", {8, 16}}, {"+4,16", {4, 16}},
      {"4,8", {}}, {"8,4,16", {}}, {"4,4,16", {}}, {"4,9,16", {}}, {"4;16", {}}, {"4,,16", {}}, {"", {}},
      {"-4,16", {}}, {"99999999999999999999,16", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qx11ParseVerifyWidths(c.text), c.want);
  }
  EXPECT_TRUE(qx11ParseVerifyWidths(nullptr).empty());
}

TEST(Qx11DraftPlan, PickWidthAndDraftStop) {
  EXPECT_EQ(qx11PickVerifyWidth(kQx11DefaultVerifyWidths, 3), 4u);
  EXPECT_EQ(qx11PickVerifyWidth(kQx11DefaultVerifyWidths, 4), 8u);
  EXPECT_EQ(qx11PickVerifyWidth(kQx11DefaultVerifyWidths, 15), 16u);
  try {
    qx11PickVerifyWidth(kQx11DefaultVerifyWidths, 16);
    FAIL();
  } catch (const Qx11Error& e) {
    EXPECT_STREQ(e.what(), "qx11-verify16: no verify width holds the proposal");
  }
  Qx11Pack pack;
  Qx11Tensor q;
  pack.layers.resize(1);
  pack.layers[0].q = &q;
  q.encoding = kEncBlkq4;
  EXPECT_EQ(qx11DefaultDraftStop(pack), 0.2f);
  q.encoding = kEncRaw;
  EXPECT_EQ(qx11DefaultDraftStop(pack), 0.1f);
  pack.layers.clear();
  EXPECT_THROW(qx11DefaultDraftStop(pack), Qx11Error);
}

TEST(Qx11DraftPlan, SiblingBlocks) {
  const uint32_t root = 1, chain[3] = {10, 11, 12}, sib[3] = {kQx11NoSibling, 77, 88};
  const Qx11TreeBlock b = qx11PlanSiblings(root, chain, 3, sib, 8);
  EXPECT_EQ((std::vector<uint32_t>(b.tokens.begin(), b.tokens.begin() + 8)),
            (std::vector<uint32_t>{1, 10, 11, 12, 77, 88, 1, 1}));
  EXPECT_EQ((std::vector<uint32_t>(b.parents.begin(), b.parents.begin() + 8)),
            (std::vector<uint32_t>{0, 0, 1, 2, 1, 2, 0, 0}));
  EXPECT_EQ(b.siblingCount, 2u);
  EXPECT_EQ(b.siblingOf[0], 2u);
  EXPECT_EQ(b.siblingOf[1], 3u);

  // First draft matches, the second is rejected but its sibling 77 is what the target chose.
  const uint32_t post[8] = {10, 77, 5, 6, 42, 7, 8, 9};
  uint32_t row = 9, next = 9;
  EXPECT_EQ(qx11AcceptSiblings(b, post, &row, &next), 2u);
  EXPECT_EQ(row, 4u);
  EXPECT_EQ(next, 42u);
  // A fully matched chain takes no sibling; the bonus token follows the last draft.
  const uint32_t all[8] = {10, 11, 12, 99, 0, 0, 0, 0};
  EXPECT_EQ(qx11AcceptSiblings(b, all, &row, &next), 3u);
  EXPECT_EQ(row, 0u);
  EXPECT_EQ(next, 99u);

  const uint32_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(qx11PlanSiblings(root, seven, 7, seven, 8).siblingCount, 0u);
  const uint32_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  try {
    qx11PlanSiblings(root, eight, 8, nullptr, 8);
    FAIL();
  } catch (const Qx11Error& e) {
    EXPECT_STREQ(e.what(), "qx11-verify16: SPEC-23 chain does not fit the verify width");
  }
}

}  // namespace
}  // namespace qx11
