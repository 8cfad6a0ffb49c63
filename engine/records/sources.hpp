// The two concrete sources: strict JSON text (with line and column in its failures and
// a depth budget), and a JSON value.
#pragma once

#include "engine/records/source.hpp"

#include <string_view>
#include <vector>

namespace brisel::records {

// Reads RFC 8259 JSON text. The text must outlive the source.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : in_(text) {}

  // After the whole document: only white space may follow ("trailing characters").
  void finish();
  // Places a failure raised by record logic at the current position.
  void place(DecodeFailure& f) const override;

  Kind peek_kind() override;
  std::string string(std::string_view expecting) override;
  bool boolean(std::string_view expecting) override;
  Number number(std::string_view expecting) override;
  void unit(std::string_view expecting) override;
  bool take_null() override;
  Value any() override;
  Value content(std::string_view expecting) override;
  void skip() override;
  size_t name_form(std::span<const std::string_view> names) override;
  bool open_enum(std::string& variant) override;
  void close_enum() override;
  Shape open(std::string_view expecting, bool object_ok, bool array_ok) override;
  bool next_key(std::string_view& key) override;
  void member_value() override;
  bool next_element() override;
  void close(Shape shape) override;
  void abandon(Shape shape, DecodeFailure& failure) override;
  [[noreturn]] void fail_here(std::string message) override;

 private:
  static constexpr int kDepthBudget = 128;

  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
  // Answers the next byte after white space, or -1 at the end. Most calls stand on a
  // byte that is not white space already; only the others pay for the loop.
  int skip_ws() {
    if (pos_ < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c > ' ') return c;
    }
    return skip_ws_loop();
  }
  int skip_ws_loop();
  DecodeFailure error_at(size_t index, std::string message) const;
  [[noreturn]] void error(std::string message) const;       // at the bytes read so far
  [[noreturn]] void peek_error(std::string message) const;  // including the next byte
  void enter();  // spends one unit of the depth budget, or fails
  void leave() { ++depth_; }

  void ident(std::string_view rest);
  std::string parse_string();  // after the opening quote
  void parse_string_into(std::string& out);
  void scan_plain(unsigned char& high);  // to the next quote, backslash or control byte
  void skip_string();          // after the opening quote
  uint16_t hex4();
  Number parse_number();       // at '-' or a digit
  Number finish_number(bool negative, size_t start, bool integer_overflow);
  [[noreturn]] void invalid_type(std::string_view expecting);
  Value any_value(bool keep_repeats);
  void skip_value();

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = kDepthBudget;
  struct Frame { bool first = true; };
  std::vector<Frame> frames_;
  std::string key_buffer_;  // the last key that had escapes or non-ASCII bytes
};

// Reads a JSON value, consuming it. Failures carry no position.
class ValueSource final : public Source {
 public:
  // `buffered`: the value was held aside while reading text (an enumeration's members);
  // a too-long array then names the elements read ("2 elements in sequence").
  explicit ValueSource(Value v, bool buffered = false) : buffered_(buffered) { stack_.push_back(Slot{std::move(v)}); }

  Kind peek_kind() override;
  std::string string(std::string_view expecting) override;
  bool boolean(std::string_view expecting) override;
  Number number(std::string_view expecting) override;
  void unit(std::string_view expecting) override;
  bool take_null() override;
  Value any() override { return take(); }
  Value content(std::string_view expecting) override;
  void skip() override { take(); }
  size_t name_form(std::span<const std::string_view> names) override;
  bool open_enum(std::string& variant) override;
  void close_enum() override { stack_.pop_back(); }
  Shape open(std::string_view expecting, bool object_ok, bool array_ok) override;
  bool next_key(std::string_view& key) override;
  void member_value() override {}
  bool next_element() override;
  void close(Shape shape) override;
  void abandon(Shape, DecodeFailure&) override {}
  void place(DecodeFailure&) const override {}
  [[noreturn]] void fail_here(std::string message) override { fail(std::move(message)); }

 private:
  // The value due next: either a single value or the current element/member of an
  // open array or object.
  Value& current();
  Value take();
  struct Slot {
    Value value;
    size_t next = 0;  // next element or member index while open
    bool open = false;
  };
  std::vector<Slot> stack_;
  bool buffered_;
};

}  // namespace brisel::records
