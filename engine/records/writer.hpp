// Sinks that records are written to: JSON text (compact or indented) and JSON values.
#pragma once

#include "engine/records/source.hpp"

#include <string>
#include <vector>

namespace brisel::records {

// Writes JSON text: compact (no white space) or indented (two spaces per level).
class TextSink final : public Sink {
 public:
  explicit TextSink(bool pretty = false) : pretty_(pretty) {}
  std::string take() { return std::move(out_); }

  void null() override;
  void boolean(bool b) override;
  void u64(uint64_t u) override;
  void i64(int64_t i) override;
  void f64(double f) override;
  void f32(float f) override;
  void string(std::string_view s) override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void value(const Value& v) override;

 private:
  void before_value();  // separator and indentation of an array element or a key
  void open(char c);
  void close(char c);
  void newline_indent();

  bool pretty_;
  std::string out_;
  struct Level { bool is_object; bool empty = true; };
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Builds a Value; objects end up in key order.
class ValueSink final : public Sink {
 public:
  Value take() { return std::move(root_); }

  void null() override { put(Value()); }
  void boolean(bool b) override { put(Value(b)); }
  void u64(uint64_t u) override { put(Value(u)); }
  void i64(int64_t i) override { put(Value(i)); }
  void f64(double f) override;
  void f32(float f) override { f64(static_cast<double>(f)); }
  void string(std::string_view s) override { put(Value(s)); }
  void begin_object() override;
  void key(std::string_view k) override { keys_.back() = std::string(k); }
  void end_object() override { finish(); }
  void begin_array() override;
  void end_array() override { finish(); }
  void value(const Value& v) override { put(v); }

 private:
  void put(Value v);
  void finish();

  Value root_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

// Escapes a string into JSON text with its quotes.
void append_json_string(std::string& out, std::string_view s);

}  // namespace brisel::records
