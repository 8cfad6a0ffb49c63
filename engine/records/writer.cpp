#include "engine/records/writer.hpp"

#include "engine/records/float_text.hpp"

#include <cmath>

namespace brisel::records {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void TextSink::newline_indent() {
  out_.push_back('\n');
  out_.append(levels_.size() * 2, ' ');
}

void TextSink::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (pretty_) newline_indent();
}

void TextSink::open(char c) {
  before_value();
  out_.push_back(c);
  levels_.push_back(Level{c == '{'});
}

void TextSink::close(char c) {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back(c);
}

void TextSink::null() { before_value(); out_ += "null"; }
void TextSink::boolean(bool b) { before_value(); out_ += b ? "true" : "false"; }
void TextSink::u64(uint64_t u) { before_value(); out_ += std::to_string(u); }
void TextSink::i64(int64_t i) { before_value(); out_ += std::to_string(i); }
void TextSink::f64(double f) {
  before_value();
  out_ += std::isfinite(f) ? shortest_f64(f) : "null";
}
void TextSink::f32(float f) {
  before_value();
  out_ += std::isfinite(f) ? shortest_f32(f) : "null";
}
void TextSink::string(std::string_view s) { before_value(); append_json_string(out_, s); }
void TextSink::begin_object() { open('{'); }
void TextSink::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}
void TextSink::end_object() { close('}'); }
void TextSink::begin_array() { open('['); }
void TextSink::end_array() { close(']'); }

void TextSink::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::null: null(); break;
    case Value::Type::boolean: boolean(v.as_bool()); break;
    case Value::Type::unsigned_integer: u64(v.as_u64()); break;
    case Value::Type::negative_integer: i64(v.as_i64()); break;
    case Value::Type::floating: f64(v.as_f64()); break;
    case Value::Type::string: string(v.as_string()); break;
    case Value::Type::array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      end_array();
      break;
    case Value::Type::object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

void ValueSink::f64(double f) {
  // A JSON value cannot hold a float that is not finite; it becomes null.
  put(std::isfinite(f) ? Value(f) : Value());
}

void ValueSink::begin_object() {
  stack_.push_back(Value::object());
  keys_.emplace_back();
}

void ValueSink::begin_array() {
  stack_.push_back(Value::array());
  keys_.emplace_back();
}

void ValueSink::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  Value& top = stack_.back();
  if (top.is_array())
    top.as_array().push_back(std::move(v));
  else
    top.set(std::move(keys_.back()), std::move(v));
}

void ValueSink::finish() {
  Value done = std::move(stack_.back());
  stack_.pop_back();
  keys_.pop_back();
  put(std::move(done));
}

}  // namespace brisel::records
