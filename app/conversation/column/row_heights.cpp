#include "app/conversation/column/row_heights.hpp"

namespace velinto::conversation::column {

namespace {
std::size_t lowbit(std::size_t i) { return i & (~i + 1); }
}  // namespace

void RowHeights::clear() {
  heights_.clear();
  tree_.clear();
  total_ = 0;
}

void RowHeights::push(std::int64_t height) {
  heights_.push_back(height);
  const std::size_t i = heights_.size();  // 1-based index of the new node
  // The node covers (i - lowbit(i), i]: the rows before it in that span plus the new one.
  tree_.push_back(offsetOf(i - 1) - offsetOf(i - lowbit(i)) + height);
  total_ += height;
}

void RowHeights::pop() {
  if (heights_.empty()) return;
  total_ -= heights_.back();
  heights_.pop_back();
  tree_.pop_back();  // no remaining node covers the last row
}

void RowHeights::set(std::size_t index, std::int64_t height) {
  const std::int64_t delta = height - heights_[index];
  if (delta == 0) return;
  heights_[index] = height;
  total_ += delta;
  for (std::size_t i = index + 1; i <= tree_.size(); i += lowbit(i)) tree_[i - 1] += delta;
}

std::int64_t RowHeights::offsetOf(std::size_t index) const {
  std::int64_t sum = 0;
  for (std::size_t i = index; i > 0; i -= lowbit(i)) sum += tree_[i - 1];
  return sum;
}

std::size_t RowHeights::indexAt(std::int64_t y) const {
  if (y < 0) return 0;
  // Binary lifting: the largest prefix whose sum stays <= y is the count of rows that end
  // at or before y, which is the index of the row covering y.
  std::size_t pos = 0;
  std::size_t step = 1;
  while (step * 2 <= tree_.size()) step *= 2;
  std::int64_t rest = y;
  for (; step > 0; step /= 2) {
    if (pos + step <= tree_.size() && tree_[pos + step - 1] <= rest) {
      pos += step;
      rest -= tree_[pos - 1];
    }
  }
  return pos;
}

}  // namespace velinto::conversation::column
