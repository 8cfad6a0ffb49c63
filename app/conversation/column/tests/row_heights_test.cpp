// The rows list's height index against a plain running sum, on awkward sizes and with
// appends, removals and changes mixed.
#include "app/conversation/column/row_heights.hpp"

#include <gtest/gtest.h>

#include <random>

namespace velinto::conversation::column {
namespace {

std::size_t plainIndexAt(const std::vector<std::int64_t>& h, std::int64_t y) {
  if (y < 0) return 0;
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    sum += h[i];
    if (sum > y) return i;
  }
  return h.size();
}

TEST(RowHeights, AgreesWithAPlainSumUnderRandomEdits) {
  std::mt19937 rng(29);
  for (std::size_t n : {1u, 7u, 13u, 4097u}) {
    SCOPED_TRACE(n);
    RowHeights tree;
    std::vector<std::int64_t> plain;
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t h = rng() % 400;
      tree.push(h);
      plain.push_back(h);
    }
    for (int step = 0; step < 3000; ++step) {
      const int op = rng() % 10;
      if (op < 6 && !plain.empty()) {
        const std::size_t i = rng() % plain.size();
        const std::int64_t h = rng() % 3 == 0 ? 0 : rng() % 900;
        tree.set(i, h);
        plain[i] = h;
      } else if (op < 8) {
        const std::int64_t h = rng() % 500;
        tree.push(h);
        plain.push_back(h);
      } else if (!plain.empty()) {
        tree.pop();
        plain.pop_back();
      }
      const std::size_t probe = plain.empty() ? 0 : rng() % (plain.size() + 1);
      std::int64_t want = 0;
      for (std::size_t i = 0; i < probe; ++i) want += plain[i];
      ASSERT_EQ(tree.offsetOf(probe), want) << "step " << step;
      std::int64_t total = 0;
      for (auto h : plain) total += h;
      ASSERT_EQ(tree.total(), total);
      const std::int64_t y = total ? static_cast<std::int64_t>(rng() % (total + 10)) - 5 : 0;
      ASSERT_EQ(tree.indexAt(y), plainIndexAt(plain, y)) << "y " << y;
    }
  }
}

TEST(RowHeights, EdgesOfTheRange) {
  RowHeights tree;
  EXPECT_EQ(tree.indexAt(0), 0u);
  tree.push(10);
  tree.push(0);
  tree.push(5);
  EXPECT_EQ(tree.indexAt(-1), 0u);
  EXPECT_EQ(tree.indexAt(9), 0u);
  EXPECT_EQ(tree.indexAt(10), 2u);  // the empty row is skipped
  EXPECT_EQ(tree.indexAt(14), 2u);
  EXPECT_EQ(tree.indexAt(15), 3u);
  EXPECT_EQ(tree.offsetOf(3), 15);
}

}  // namespace
}  // namespace velinto::conversation::column
