// The engine's in-memory JSON value: null, boolean, number (unsigned, negative or
// float), string, array or object. Objects keep each key once and hold their members in
// ascending byte order of the keys, whatever order they were stored in.
//
//   records::Value v = records::Value::object();
//   v.set("user_id", "u1");                       // replaces an earlier "user_id"
//   std::string text = records::to_text(v);       // {"user_id":"u1"}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brisel::records {

class Value {
 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;  // sorted by key, each key once

  enum class Type { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(uint64_t u) : data_(u) {}
  Value(int64_t i);  // stored as unsigned when not negative
  Value(int i) : Value(static_cast<int64_t>(i)) {}
  Value(unsigned u) : Value(static_cast<uint64_t>(u)) {}
  Value(double f) : data_(f) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o);  // sorts by key; the last of repeated keys wins

  static Value object() { return Value(Object{}); }
  static Value array() { return Value(Array{}); }
  // An object that keeps members in the given order, repeats included. Only the decoder
  // uses it, to hold an enumeration's members aside until its tag is known.
  static Value unsorted_object(Object members);

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::null; }
  bool is_bool() const { return type() == Type::boolean; }
  bool is_string() const { return type() == Type::string; }
  bool is_array() const { return type() == Type::array; }
  bool is_object() const { return type() == Type::object; }
  bool is_number() const {
    return type() == Type::unsigned_integer || type() == Type::negative_integer || type() == Type::floating;
  }

  bool as_bool() const { return std::get<bool>(data_); }
  uint64_t as_u64() const { return std::get<uint64_t>(data_); }
  int64_t as_i64() const { return std::get<int64_t>(data_); }
  double as_f64() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Object access. set() keeps the byte order and replaces an existing key.
  void set(std::string key, Value v);
  const Value* find(std::string_view key) const;
  const Value& operator[](std::string_view key) const;  // null when absent

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> data_;
};

// Compact text: members in the value's key order, no white space.
std::string to_text(const Value& v);
// Indented text: two spaces per level, ": " after names.
std::string to_pretty_text(const Value& v);

}  // namespace brisel::records
