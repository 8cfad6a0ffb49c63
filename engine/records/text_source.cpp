// Strict JSON text reader. Every failure names what was wrong and where: the line
// (from 1) and the column (bytes read so far on that line). Errors found while looking
// at the next byte count that byte; errors found after reading a value point just
// past it.
#include "engine/records/sources.hpp"

#include "base/utf8.hpp"
#include "engine/records/float_text.hpp"

#include <charconv>
#include <emmintrin.h>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace brisel::records {
namespace {

bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- positions and failures ----

DecodeFailure TextSource::error_at(size_t index, std::string message) const {
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return DecodeFailure(std::move(message), line, index - line_start);
}

void TextSource::error(std::string message) const { throw error_at(pos_, std::move(message)); }

void TextSource::peek_error(std::string message) const {
  throw error_at(std::min(in_.size(), pos_ + 1), std::move(message));
}

void TextSource::fail_here(std::string message) { error(std::move(message)); }

void TextSource::place(DecodeFailure& f) const {
  if (f.positioned) return;
  DecodeFailure placed = error_at(pos_, f.message);
  f = placed;
}

int TextSource::skip_ws_loop() {
  while (pos_ < in_.size() && is_ws(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  return peek();
}

void TextSource::enter() {
  if (--depth_ == 0) peek_error("recursion limit exceeded");
}

void TextSource::finish() {
  if (skip_ws() != -1) peek_error("trailing characters");
}

// ---- scalars ----

Source::Kind TextSource::peek_kind() {
  int c = skip_ws();
  switch (c) {
    case -1: return Kind::end;
    case 'n': return Kind::null;
    case 't': case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    default: return (c == '-' || is_digit(c)) ? Kind::number : Kind::other;
  }
}

void TextSource::ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= in_.size()) error("EOF while parsing a value");
    char got = in_[pos_++];
    if (got != want) error("expected ident");
  }
}

uint16_t TextSource::hex4() {
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    error("EOF while parsing a string");
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int d = hex_digit(static_cast<unsigned char>(in_[pos_ + static_cast<size_t>(k)]));
    if (d < 0) ok = false;
    v = v * 16 + (d < 0 ? 0 : d);
  }
  pos_ += 4;
  if (!ok) error("invalid escape");
  return static_cast<uint16_t>(v);
}

std::string TextSource::parse_string() {
  std::string out;
  parse_string_into(out);
  return out;
}

// Moves past plain string bytes to the first quote, backslash or control byte (or the
// end); sets `high` when a byte above 0x7F was passed.
inline __attribute__((always_inline)) void TextSource::scan_plain(unsigned char& high) {
  // Sixteen bytes at a time, then byte by byte.
  while (pos_ + 16 <= in_.size()) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_.data() + pos_));
    const __m128i quote = _mm_cmpeq_epi8(w, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(w, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    const unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
    const unsigned wide = static_cast<unsigned>(_mm_movemask_epi8(w));
    if (stop) {
      const unsigned before = stop & (0u - stop);  // lowest stop bit
      if (wide & (before - 1)) high = 0x80;
      pos_ += static_cast<size_t>(__builtin_ctz(stop));
      break;
    }
    if (wide) high = 0x80;
    pos_ += 16;
  }
  while (pos_ < in_.size()) {
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    high |= c;
    ++pos_;
  }
}

void TextSource::parse_string_into(std::string& out) {
  out.clear();
  size_t start = pos_;
  unsigned char high = 0;  // any byte above 0x7F means UTF-8 must be checked
  for (;;) {
    scan_plain(high);
    if (pos_ >= in_.size()) error("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      out.append(in_.data() + start, pos_ - start);
      ++pos_;
      if ((high & 0x80) && !base::utf8::is_valid(out)) error("invalid unicode code point");
      return;
    }
    if (c < 0x20) {
      ++pos_;
      error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    out.append(in_.data() + start, pos_ - start);
    ++pos_;
    if (pos_ >= in_.size()) error("EOF while parsing a string");
    char e = in_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t n = hex4();
        if (n >= 0xDC00 && n <= 0xDFFF) error("lone leading surrogate in hex escape");
        if (n >= 0xD800 && n <= 0xDBFF) {
          if (pos_ >= in_.size()) error("EOF while parsing a string");
          if (in_[pos_] != '\\') {
            ++pos_;
            error("unexpected end of hex escape");
          }
          ++pos_;
          if (pos_ >= in_.size()) error("EOF while parsing a string");
          if (in_[pos_] != 'u') {
            ++pos_;
            error("unexpected end of hex escape");
          }
          ++pos_;
          uint32_t n2 = hex4();
          if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
          n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
        }
        base::utf8::append(out, n);
        break;
      }
      default: error("invalid escape");
    }
    start = pos_;
  }
}

void TextSource::skip_string() {
  for (;;) {
    if (pos_ >= in_.size()) error("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(in_[pos_++]);
    if (c == '"') return;
    if (c < 0x20) error("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') continue;
    if (pos_ >= in_.size()) error("EOF while parsing a string");
    char e = in_[pos_++];
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': hex4(); break;
      default: error("invalid escape");
    }
  }
}

Number TextSource::parse_number() {
  size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= in_.size()) error("EOF while parsing a value");
  int c = static_cast<unsigned char>(in_[pos_++]);
  bool overflow = false;
  if (c == '0') {
    if (is_digit(peek())) peek_error("invalid number");
  } else if (c >= '1' && c <= '9') {
    uint64_t acc = static_cast<uint64_t>(c - '0');
    while (is_digit(peek())) {
      uint64_t d = static_cast<uint64_t>(peek() - '0');
      if (!overflow && (acc > (UINT64_MAX - d) / 10)) overflow = true;
      if (!overflow) acc = acc * 10 + d;
      ++pos_;
    }
  } else {
    error("invalid number");
  }
  return finish_number(negative, start, overflow);
}

Number TextSource::finish_number(bool negative, size_t start, bool integer_overflow) {
  bool is_float = integer_overflow;
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) {
      if (peek() == -1) peek_error("EOF while parsing a value");
      peek_error("invalid number");
    }
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ >= in_.size()) error("EOF while parsing a value");
    if (!is_digit(static_cast<unsigned char>(in_[pos_++]))) error("invalid number");
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  std::string_view text = in_.substr(start, pos_ - start);
  Number n{};
  if (!is_float) {
    // Fits in 64 bits as an unsigned magnitude; negative values must fit i64.
    uint64_t mag = 0;
    std::from_chars(text.data() + (negative ? 1 : 0), text.data() + text.size(), mag);
    if (!negative) {
      n.kind = Number::Kind::unsigned_integer;
      n.u = mag;
      return n;
    }
    if (mag != 0 && mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
      n.kind = Number::Kind::negative_integer;
      n.i = static_cast<int64_t>(0 - mag);
      return n;
    }
    // "-0" and negatives beyond i64 are floats.
  }
  double d = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // Tiny values underflow to zero; huge ones are out of range.
    bool huge = false;
    size_t e = text.find_first_of("eE");
    if (e == std::string_view::npos || text[e + 1] != '-') huge = true;
    if (huge) error("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (std::isinf(d)) {
    error("number out of range");
  }
  n.kind = Number::Kind::floating;
  n.f = d;
  return n;
}

// Reads the value that does not fit `expecting` to name it in the message.
void TextSource::invalid_type(std::string_view expecting) {
  int c = peek();
  std::string found;
  switch (c) {
    case 'n': ++pos_; ident("ull"); found = "null"; break;
    case 't': ++pos_; ident("rue"); found = "boolean `true`"; break;
    case 'f': ++pos_; ident("alse"); found = "boolean `false`"; break;
    case '"': ++pos_; found = msg::found_string(parse_string()); break;
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        found = msg::found(parse_number());
        break;
      }
      peek_error("expected value");
  }
  error(msg::invalid_type(found, expecting));
}

std::string TextSource::string(std::string_view expecting) {
  int c = skip_ws();
  if (c == -1) peek_error("EOF while parsing a value");
  if (c != '"') invalid_type(expecting);
  ++pos_;
  return parse_string();
}

bool TextSource::boolean(std::string_view expecting) {
  int c = skip_ws();
  if (c == -1) peek_error("EOF while parsing a value");
  if (c == 't') {
    ++pos_;
    ident("rue");
    return true;
  }
  if (c == 'f') {
    ++pos_;
    ident("alse");
    return false;
  }
  invalid_type(expecting);
}

Number TextSource::number(std::string_view expecting) {
  int c = skip_ws();
  if (c == -1) peek_error("EOF while parsing a value");
  if (c == '-' || is_digit(c)) return parse_number();
  invalid_type(expecting);
}

void TextSource::unit(std::string_view expecting) {
  int c = skip_ws();
  if (c == -1) peek_error("EOF while parsing a value");
  if (c == 'n') {
    ++pos_;
    ident("ull");
    return;
  }
  invalid_type(expecting);
}

bool TextSource::take_null() {
  if (skip_ws() != 'n') return false;
  ++pos_;
  ident("ull");
  return true;
}

// ---- whole values ----

Value TextSource::any_value(bool keep_repeats) {
  int c = skip_ws();
  switch (c) {
    case -1: peek_error("EOF while parsing a value");
    case 'n': ++pos_; ident("ull"); return Value();
    case 't': ++pos_; ident("rue"); return Value(true);
    case 'f': ++pos_; ident("alse"); return Value(false);
    case '"': ++pos_; return Value(parse_string());
    case '[': {
      enter();
      ++pos_;
      Value::Array items;
      frames_.push_back(Frame{});
      while (next_element()) items.push_back(any_value(keep_repeats));
      close(Shape::array);
      return Value(std::move(items));
    }
    case '{': {
      enter();
      ++pos_;
      Value::Object members;
      frames_.push_back(Frame{});
      std::string_view key;
      while (next_key(key)) {
        std::string name(key);
        member_value();
        Value v = any_value(keep_repeats);
        members.emplace_back(std::move(name), std::move(v));
      }
      close(Shape::object);
      return keep_repeats ? Value::unsorted_object(std::move(members)) : Value(std::move(members));
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n = parse_number();
        switch (n.kind) {
          case Number::Kind::unsigned_integer: return Value(n.u);
          case Number::Kind::negative_integer: return Value(n.i);
          case Number::Kind::floating: return Value(n.f);
        }
      }
      peek_error("expected value");
  }
}

Value TextSource::any() { return any_value(false); }

Value TextSource::content(std::string_view expecting) {
  int c = skip_ws();
  if (c == -1) peek_error("EOF while parsing a value");
  if (!expecting.empty() && c != '{' && c != '[') invalid_type(expecting);
  return any_value(true);
}

// Skips one value without the depth budget, with an explicit stack of open brackets.
void TextSource::skip_value() {
  std::vector<char> open;
  for (;;) {
    // A value is due here.
    int c = skip_ws();
    bool opened = false;
    switch (c) {
      case -1: peek_error("EOF while parsing a value");
      case 'n': ++pos_; ident("ull"); break;
      case 't': ++pos_; ident("rue"); break;
      case 'f': ++pos_; ident("alse"); break;
      case '"': ++pos_; skip_string(); break;
      case '[':
      case '{':
        ++pos_;
        open.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          parse_number();
          break;
        }
        peek_error("expected value");
    }
    // After a value (or just inside a new bracket): close what ends here.
    bool accept_comma = !opened;
    for (;;) {
      if (open.empty()) return;
      char frame = open.back();
      int d = skip_ws();
      if (d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++pos_;
        open.pop_back();
        accept_comma = true;
        continue;
      }
      if (d == -1) peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma) peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    if (open.back() == '{') {
      int k = skip_ws();
      if (k == -1) peek_error("EOF while parsing an object");
      if (k != '"') peek_error("key must be a string");
      ++pos_;
      skip_string();
      int colon = skip_ws();
      if (colon == -1) peek_error("EOF while parsing an object");
      if (colon != ':') peek_error("expected `:`");
      ++pos_;
    }
  }
}

void TextSource::skip() { skip_value(); }

size_t TextSource::name_form(std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& name) -> size_t {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    error(msg::unknown_variant(name, names));
  };
  int c = skip_ws();
  if (c == -1) peek_error("EOF while parsing a value");
  if (c == '"') {
    ++pos_;
    return lookup(parse_string());
  }
  if (c != '{') peek_error("expected value");
  enter();
  ++pos_;
  size_t index = lookup(string("variant identifier"));
  member_value();
  unit("unit");
  leave();
  int d = skip_ws();
  if (d == '}') {
    ++pos_;
    return index;
  }
  if (d == -1) error("EOF while parsing an object");
  error("expected value");
}

bool TextSource::open_enum(std::string& variant) {
  int c = skip_ws();
  if (c == -1) peek_error("EOF while parsing a value");
  if (c == '"') {
    ++pos_;
    variant = parse_string();
    return false;
  }
  if (c != '{') peek_error("expected value");
  enter();
  ++pos_;
  variant = string("variant identifier");
  return true;
}

void TextSource::close_enum() {
  leave();
  int d = skip_ws();
  if (d == '}') {
    ++pos_;
    return;
  }
  if (d == -1) error("EOF while parsing an object");
  error("expected value");
}

// ---- objects and arrays ----

Source::Shape TextSource::open(std::string_view expecting, bool object_ok, bool array_ok) {
  int c = skip_ws();
  if (c == -1) peek_error("EOF while parsing a value");
  if ((c == '{' && object_ok) || (c == '[' && array_ok)) {
    enter();
    ++pos_;
    frames_.push_back(Frame{});
    return c == '{' ? Shape::object : Shape::array;
  }
  invalid_type(expecting);
}

bool TextSource::next_key(std::string_view& key) {
  Frame& f = frames_.back();
  int c = skip_ws();
  if (c == '}') return false;
  if (c == ',' && !f.first) {
    ++pos_;
    c = skip_ws();
  } else if (c == -1) {
    peek_error("EOF while parsing an object");
  } else if (f.first) {
    f.first = false;
  } else {
    peek_error("expected `,` or `}`");
  }
  if (c == '"') {
    ++pos_;
    // Keys without escapes are read in place; the others are unescaped into a buffer.
    const size_t start = pos_;
    unsigned char high = 0;
    scan_plain(high);
    if (pos_ < in_.size() && in_[pos_] == '"' && !(high & 0x80)) {
      key = in_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    pos_ = start;
    parse_string_into(key_buffer_);
    key = key_buffer_;
    return true;
  }
  if (c == '}') peek_error("trailing comma");
  if (c == -1) peek_error("EOF while parsing a value");
  peek_error("key must be a string");
}

void TextSource::member_value() {
  int c = skip_ws();
  if (c == ':') {
    ++pos_;
    return;
  }
  if (c == -1) peek_error("EOF while parsing an object");
  peek_error("expected `:`");
}

bool TextSource::next_element() {
  Frame& f = frames_.back();
  int c = skip_ws();
  if (c == ']') return false;
  if (c == ',' && !f.first) {
    ++pos_;
    c = skip_ws();
  } else if (c == -1) {
    peek_error("EOF while parsing a list");
  } else if (f.first) {
    f.first = false;
  } else {
    peek_error("expected `,` or `]`");
  }
  if (c == ']') peek_error("trailing comma");
  if (c == -1) peek_error("EOF while parsing a value");
  return true;
}

void TextSource::close(Shape shape) {
  frames_.pop_back();
  leave();
  int c = skip_ws();
  if (shape == Shape::object) {
    if (c == '}') { ++pos_; return; }
    if (c == ',') peek_error("trailing comma");
    if (c == -1) peek_error("EOF while parsing an object");
    peek_error("trailing characters");
  }
  if (c == ']') { ++pos_; return; }
  if (c == ',') {
    ++pos_;
    if (skip_ws() == ']') peek_error("trailing comma");
    peek_error("trailing characters");
  }
  if (c == -1) peek_error("EOF while parsing a list");
  peek_error("trailing characters");
}

void TextSource::abandon(Shape shape, DecodeFailure& failure) {
  if (failure.positioned) return;
  // Place the failure where the reader stands once it has tried to close the bracket.
  int c = skip_ws();
  if (shape == Shape::object && c == '}') ++pos_;
  if (shape == Shape::array && c == ']') ++pos_;
  if (shape == Shape::array && c == ',') {
    ++pos_;
    skip_ws();
  }
  place(failure);
}

}  // namespace brisel::records
