// Observed<T>: one observable property of a model. set() stores the value and announces
// the property only when the value changed; mutate() changes it in place and always
// announces. The announcement is the property's id on the model's one signal.
//
//   base::Signal<Field> changed;
//   Observed<int, Field> count{changed, Field::count, 0};
//   count.set(1);                                   // announces Field::count
//   count.mutate([](int& c) { ++c; });              // announces again
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/observer.hpp"

namespace velinto::conversation {

// Equality for types without one: every write announces.
template <typename T>
struct NeverEqual {
  bool operator()(const T&, const T&) const { return false; }
};
// Shared objects and task handles: equal when they are the same object.
template <typename T>
struct SameObject {
  bool operator()(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) const { return a.get() == b.get(); }
};

template <typename T, typename FieldId, typename Equal = std::equal_to<T>>
class Observed {
 public:
  Observed(base::Signal<FieldId>& changed, FieldId field, T initial = T{})
      : changed_(changed), field_(field), value_(std::move(initial)) {}
  Observed(const Observed&) = delete;
  Observed& operator=(const Observed&) = delete;

  const T& get() const { return value_; }
  const T& operator()() const { return value_; }

  void set(T value) {
    const bool differs = !Equal{}(value_, value);
    value_ = std::move(value);
    if (differs) changed_.emit(field_);
  }
  template <typename Change>
  void mutate(Change&& change) {
    change(value_);
    changed_.emit(field_);
  }

 private:
  base::Signal<FieldId>& changed_;
  FieldId field_;
  T value_;
};

}  // namespace velinto::conversation
