// Copy-on-write containers for the index: copying an IndexedSession (the cache keeps one,
// the caller another, every append makes a new one) shares the entry table until one copy
// changes it. Reads are plain const container calls.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace velinto::native {

template <typename T>
class SharedVector {
 public:
  using const_iterator = typename std::vector<T>::const_iterator;
  std::size_t size() const { return data_ ? data_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](std::size_t i) const { return (*data_)[i]; }
  const T& front() const { return data_->front(); }
  const T& back() const { return data_->back(); }
  const_iterator begin() const { return data_ ? data_->cbegin() : empty_().cbegin(); }
  const_iterator end() const { return data_ ? data_->cend() : empty_().cend(); }
  void push_back(T value) { mutableData().push_back(std::move(value)); }
  void clear() { data_.reset(); }
  void reserve(std::size_t n) { mutableData().reserve(n); }
  // Drops elements from the end down to `n`.
  void truncate(std::size_t n) {
    if (size() > n) mutableData().resize(n);
  }
  // The last element, for filling it in right after push_back.
  T& mutableBack() { return mutableData().back(); }

 private:
  static const std::vector<T>& empty_() {
    static const std::vector<T> kEmpty;
    return kEmpty;
  }
  std::vector<T>& mutableData() {
    // Only the sole owner may change the table in place; others get their own copy first.
    if (!data_) data_ = std::make_shared<std::vector<T>>();
    else if (data_.use_count() > 1) data_ = std::make_shared<std::vector<T>>(*data_);
    return *data_;
  }
  std::shared_ptr<std::vector<T>> data_;
};

class SharedIdMap {
 public:
  using Map = std::unordered_map<std::string, std::size_t>;
  using const_iterator = Map::const_iterator;
  std::size_t size() const { return data_ ? data_->size() : 0; }
  std::size_t count(const std::string& key) const { return data_ ? data_->count(key) : 0; }
  const_iterator find(const std::string& key) const { return data_ ? data_->find(key) : empty_().end(); }
  const_iterator begin() const { return data_ ? data_->cbegin() : empty_().cbegin(); }
  const_iterator end() const { return data_ ? data_->cend() : empty_().cend(); }
  std::size_t at(const std::string& key) const { return data_->at(key); }
  // False when the key was present (nothing changes then).
  bool tryInsert(const std::string& key, std::size_t value) { return mutableData().try_emplace(key, value).second; }
  void set(const std::string& key, std::size_t value) { mutableData()[key] = value; }
  void clear() { data_.reset(); }
  void reserve(std::size_t n) { mutableData().reserve(n); }
  void erase(const std::string& key) {
    if (count(key)) mutableData().erase(key);
  }

 private:
  static const Map& empty_() {
    static const Map kEmpty;
    return kEmpty;
  }
  Map& mutableData() {
    if (!data_) data_ = std::make_shared<Map>();
    else if (data_.use_count() > 1) data_ = std::make_shared<Map>(*data_);
    return *data_;
  }
  std::shared_ptr<Map> data_;
};

}  // namespace velinto::native
