// The two sides every record codec is written against: a Source it reads one JSON value
// at a time from (JSON text, or a JSON value), and a Sink it writes to (compact text,
// indented text, or a JSON value). Record codecs never see which one they have; the
// sources produce the exact messages and positions of a decode failure.
//
//   void decode(Source& s, Person& p);    // reads through s.open(), s.next_key(), ...
//   void encode(Sink& k, const Person& p); // writes through k.begin_object(), k.key(), ...
#pragma once

#include "engine/records/value.hpp"

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

namespace brisel::records {

// A decode failure in flight. `positioned` is set once the failure has a line and
// column; failures raised by record logic get theirs from the source that reads the
// enclosing object or array (text only).
struct DecodeFailure : std::exception {
  explicit DecodeFailure(std::string m) : message(std::move(m)) {}
  DecodeFailure(std::string m, uint64_t l, uint64_t c) : message(std::move(m)), positioned(true), line(l), column(c) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string display() const;  // message, plus " at line L column C" when positioned

  std::string message;
  bool positioned = false;
  uint64_t line = 0;
  uint64_t column = 0;
};

// Raise a failure found by record logic (missing member, failed check, ...).
[[noreturn]] void fail(std::string message);

// A JSON number as read: exactly one of the three.
struct Number {
  enum class Kind { unsigned_integer, negative_integer, floating } kind;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// Texts of the messages, shared by sources and record codecs.
namespace msg {
std::string found(const Value& v);        // "integer `5`", "string \"x\"", "map", ...
std::string found(const Number& n);
std::string found_string(std::string_view s);
std::string name_list(std::span<const std::string_view> names);  // "`a` or `b`", "one of `a`, `b`, `c`"
std::string invalid_type(std::string_view found, std::string_view expecting);
std::string invalid_value(std::string_view found, std::string_view expecting);
std::string invalid_length(uint64_t n, std::string_view expecting);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view name, std::span<const std::string_view> accepted);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);
}  // namespace msg

class Source {
 public:
  enum class Shape { object, array };
  enum class Kind { end, null, boolean, number, string, array, object, other };
  virtual ~Source() = default;

  // The kind of the value due next (text: after white space), without reading it.
  virtual Kind peek_kind() = 0;

  // Scalars: each reads one value of its kind, or fails with
  // "invalid type: <found>, expected <expecting>".
  virtual std::string string(std::string_view expecting) = 0;
  virtual bool boolean(std::string_view expecting) = 0;
  virtual Number number(std::string_view expecting) = 0;
  virtual void unit(std::string_view expecting) = 0;  // only null
  // Optional values: consumes a null and answers true; otherwise leaves the value.
  virtual bool take_null() = 0;
  // A whole value of any kind (objects sorted, last repeated key wins).
  virtual Value any() = 0;
  // A whole object or array held aside for later decoding: member order and repeated
  // members are kept. Other kinds fail with an invalid-type message for `expecting`
  // (an empty `expecting` accepts every kind).
  virtual Value content(std::string_view expecting) = 0;
  // Reads and drops one value (unknown members); does not draw on the depth budget.
  virtual void skip() = 0;
  // A variant name of an enumeration written by name (a string, or an object with the
  // name as its only key and null as value). Answers the index into `names`.
  virtual size_t name_form(std::span<const std::string_view> names) = 0;

  // Enumerations written as an object with one member named by the variant (its value
  // the variant's content), or as a bare variant name. open_enum answers true for the
  // object form; call member_value() before reading the content, close_enum() after.
  virtual bool open_enum(std::string& variant) = 0;
  virtual void close_enum() = 0;

  // Objects and arrays. open() fails with an invalid-type message for `expecting` unless
  // the value is an object (when `object_ok`) or an array (when `array_ok`).
  virtual Shape open(std::string_view expecting, bool object_ok, bool array_ok) = 0;
  // False at the end of the object. The key stays valid only until the next read from
  // this source: copy it before reading the member's value if it is needed after.
  virtual bool next_key(std::string_view& key) = 0;
  virtual void member_value() = 0;              // call before reading a member's value
  virtual bool next_element() = 0;              // false at the end of the array
  virtual void close(Shape shape) = 0;          // refuses extra array elements
  // Called when a failure leaves an open object or array: places the failure.
  virtual void abandon(Shape shape, DecodeFailure& failure) = 0;
  // Places a failure raised by record logic at the current position (text only).
  virtual void place(DecodeFailure& failure) const = 0;

  // A failure found in the value just read (a range or form check): for text it is
  // placed right after that value.
  [[noreturn]] virtual void fail_here(std::string message) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void u64(uint64_t u) = 0;
  virtual void i64(int64_t i) = 0;
  virtual void f64(double f) = 0;
  virtual void f32(float f) = 0;
  virtual void string(std::string_view s) = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void value(const Value& v) = 0;
};

}  // namespace brisel::records
