// Decoding from a JSON value: the same rules as text, without positions, syntax or
// depth checks (the value is already well-formed).
#include "engine/records/sources.hpp"

namespace brisel::records {

Value& ValueSource::current() {
  Slot& top = stack_.back();
  if (!top.open) return top.value;
  if (top.value.is_array()) return top.value.as_array()[top.next - 1];
  return top.value.as_object()[top.next - 1].second;
}

Value ValueSource::take() { return std::move(current()); }

Source::Kind ValueSource::peek_kind() {
  switch (current().type()) {
    case Value::Type::null: return Kind::null;
    case Value::Type::boolean: return Kind::boolean;
    case Value::Type::string: return Kind::string;
    case Value::Type::array: return Kind::array;
    case Value::Type::object: return Kind::object;
    default: return Kind::number;
  }
}

std::string ValueSource::string(std::string_view expecting) {
  Value& v = current();
  if (!v.is_string()) fail(msg::invalid_type(msg::found(v), expecting));
  return std::move(v.as_string());
}

bool ValueSource::boolean(std::string_view expecting) {
  Value& v = current();
  if (!v.is_bool()) fail(msg::invalid_type(msg::found(v), expecting));
  return v.as_bool();
}

Number ValueSource::number(std::string_view expecting) {
  Value& v = current();
  Number n{};
  switch (v.type()) {
    case Value::Type::unsigned_integer: n.kind = Number::Kind::unsigned_integer; n.u = v.as_u64(); return n;
    case Value::Type::negative_integer: n.kind = Number::Kind::negative_integer; n.i = v.as_i64(); return n;
    case Value::Type::floating: n.kind = Number::Kind::floating; n.f = v.as_f64(); return n;
    default: fail(msg::invalid_type(msg::found(v), expecting));
  }
}

void ValueSource::unit(std::string_view expecting) {
  Value& v = current();
  if (!v.is_null()) fail(msg::invalid_type(msg::found(v), expecting));
}

bool ValueSource::take_null() { return current().is_null(); }

Value ValueSource::content(std::string_view expecting) {
  Value& v = current();
  if (!expecting.empty() && !v.is_object() && !v.is_array()) fail(msg::invalid_type(msg::found(v), expecting));
  return std::move(v);
}

size_t ValueSource::name_form(std::span<const std::string_view> names) {
  Value& v = current();
  const std::string* name = nullptr;
  const Value* inner = nullptr;
  if (v.is_string()) {
    name = &v.as_string();
  } else if (v.is_object()) {
    if (v.as_object().size() != 1) fail(msg::invalid_value("map", "map with a single key"));
    name = &v.as_object()[0].first;
    inner = &v.as_object()[0].second;
  } else {
    fail(msg::invalid_type(msg::found(v), "string or map"));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != *name) continue;
    if (inner && !inner->is_null()) fail(msg::invalid_type(msg::found(*inner), "unit"));
    return i;
  }
  fail(msg::unknown_variant(*name, names));
}

bool ValueSource::open_enum(std::string& variant) {
  Value& v = current();
  if (v.is_string()) {
    variant = v.as_string();
    return false;
  }
  if (!v.is_object()) fail(msg::invalid_type(msg::found(v), "string or map"));
  if (v.as_object().size() != 1) fail(msg::invalid_value("map", "map with a single key"));
  variant = v.as_object()[0].first;
  Value inner = std::move(v.as_object()[0].second);
  stack_.push_back(Slot{std::move(inner), 0, false});
  return true;
}

Source::Shape ValueSource::open(std::string_view expecting, bool object_ok, bool array_ok) {
  Value& v = current();
  if (!(v.is_object() && object_ok) && !(v.is_array() && array_ok)) fail(msg::invalid_type(msg::found(v), expecting));
  Shape shape = v.is_object() ? Shape::object : Shape::array;
  stack_.push_back(Slot{std::move(v), 0, true});
  return shape;
}

bool ValueSource::next_key(std::string_view& key) {
  Slot& top = stack_.back();
  auto& members = top.value.as_object();
  if (top.next >= members.size()) return false;
  key = members[top.next++].first;
  return true;
}

bool ValueSource::next_element() {
  Slot& top = stack_.back();
  if (top.next >= top.value.as_array().size()) return false;
  ++top.next;
  return true;
}

void ValueSource::close(Shape shape) {
  Slot& top = stack_.back();
  if (shape == Shape::array && top.next < top.value.as_array().size()) {
    if (buffered_)
      fail(msg::invalid_length(top.value.as_array().size(),
                               std::to_string(top.next) + (top.next == 1 ? " element" : " elements") + " in sequence"));
    fail(msg::invalid_length(top.value.as_array().size(), "fewer elements in array"));
  }
  stack_.pop_back();
}

}  // namespace brisel::records
