// Option logits of questions asked about no state, by placeholder prompt, kept across
// requests (least recently used first out). They depend only on the question and its
// options, so each distinct question costs its placeholder prompt once.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qx11::orn {

class NullLogitLru {
 public:
  uint64_t capacity = 512;

  bool get(const std::string& prompt, std::vector<float>& logits) {
    auto it = index_.find(prompt);
    if (it == index_.end()) return false;
    order_.splice(order_.begin(), order_, it->second);
    logits = it->second->second;
    return true;
  }

  void put(const std::string& prompt, const std::vector<float>& logits) {
    if (auto it = index_.find(prompt); it != index_.end()) {
      it->second->second = logits;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(prompt, logits);
    index_[prompt] = order_.begin();
    while (index_.size() > capacity) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  size_t size() const { return index_.size(); }

 private:
  std::list<std::pair<std::string, std::vector<float>>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, std::vector<float>>>::iterator> index_;
};

}  // namespace qx11::orn
