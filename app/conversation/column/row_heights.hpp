// RowHeights: the heights of a transcript's rows in a Fenwick tree, so the offset of any
// row, the row at any offset and the total are found in O(log n) and one row's height
// changes in O(log n). The virtualised rows list keeps one, with measured heights where a
// row was laid out and estimates elsewhere; scrolling a 10,000-row transcript never sums
// the rows one by one.
//
//   RowHeights h;
//   h.push(estimate);               // a row arrived at the end
//   h.set(i, measured);             // laid out at the current width
//   std::size_t row = h.indexAt(y); // the row under content offset y
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velinto::conversation::column {

class RowHeights {
 public:
  std::size_t size() const { return heights_.size(); }
  void clear();
  void push(std::int64_t height);
  void pop();  // removes the last row
  void set(std::size_t index, std::int64_t height);
  std::int64_t at(std::size_t index) const { return heights_[index]; }
  // Sum of the rows before `index` (0 for index 0, the total for size()).
  std::int64_t offsetOf(std::size_t index) const;
  std::int64_t total() const { return total_; }
  // The row that covers offset `y` (rows of height 0 are skipped); size() when y is past the
  // end, 0 for negative y.
  std::size_t indexAt(std::int64_t y) const;

 private:
  std::vector<std::int64_t> heights_;
  std::vector<std::int64_t> tree_;  // 1-based Fenwick tree over heights_
  std::int64_t total_ = 0;
};

}  // namespace velinto::conversation::column
