#include "json/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace kc {

// ---------------------------------------------------------------- value

Json::Json(Json&& o) noexcept
    : kind(o.kind), boolean(o.boolean), number(o.number), text(std::move(o.text)),
      items(std::move(o.items)), members(std::move(o.members)) {
  o.text.clear();
  o.items.clear();
  o.members.clear();
}

Json& Json::operator=(const Json& o) {
  if (this == &o) return *this;
  // Copy first: `o` may live inside this value.
  Json copy(o);
  *this = std::move(copy);
  return *this;
}

Json& Json::operator=(Json&& o) noexcept {
  if (this == &o) return *this;
  kind = o.kind;
  boolean = o.boolean;
  number = o.number;
  // Take the payloads through temporaries: `o` may be a member of this value.
  std::string t = std::move(o.text);
  std::vector<Json> i = std::move(o.items);
  std::vector<Member> m = std::move(o.members);
  o.text.clear();
  o.items.clear();
  o.members.clear();
  text = std::move(t);
  items = std::move(i);
  members = std::move(m);
  return *this;
}

Json Json::string(const char* s) {
  Json j;
  j.kind = Kind::String;
  if (s) j.text = s;
  return j;
}

Json Json::string_value(std::string s) {
  Json j;
  j.kind = Kind::String;
  j.text = std::move(s);
  return j;
}

Json Json::number_value(double v) {
  Json j;
  j.kind = Kind::Number;
  j.number = v;
  return j;
}

Json Json::boolean_value(bool v) {
  Json j;
  j.kind = Kind::Bool;
  j.boolean = v ? 1 : 0;
  return j;
}

Json Json::array() {
  Json j;
  j.kind = Kind::Array;
  return j;
}

Json Json::object() {
  Json j;
  j.kind = Kind::Object;
  return j;
}

Json& Json::put(std::string key, Json value) {
  if (kind != Kind::Object) {
    kind = Kind::Object;
    members.clear();
  }
  for (auto& m : members) {
    if (m.first.size() == key.size() && m.first == key) {
      m.second = std::move(value);
      return m.second;
    }
  }
  members.emplace_back(std::move(key), std::move(value));
  return members.back().second;
}

const Json* Json::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  for (const auto& m : members) {
    if (m.first.size() == key.size() && m.first == key) return &m.second;
  }
  return nullptr;
}

Json* Json::find(std::string_view key) {
  return const_cast<Json*>(static_cast<const Json*>(this)->find(key));
}

std::size_t Json::push(Json value) {
  if (kind != Kind::Array) {
    kind = Kind::Array;
    items.clear();
  }
  items.push_back(std::move(value));
  return items.size() - 1;
}

bool Json::remove(std::string_view key) {
  if (kind != Kind::Object) return false;
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->first.size() == key.size() && it->first == key) {
      members.erase(it);
      return true;
    }
  }
  return false;
}

std::string Json::str_or(std::string_view fallback) const {
  if (kind == Kind::String) return text;
  return std::string(fallback);
}

std::string string_field(const Json& value, std::string_view key, std::string_view fallback) {
  const Json* v = value.find(key);
  if (v && v->is_string()) return v->text;
  return std::string(fallback);
}

std::int64_t round_half_away(double v) {
  if (std::isnan(v)) return 0;
  double r = v >= 0 ? std::trunc(v + 0.5) : std::trunc(v - 0.5);
  // Saturate: a conversion outside the range would be undefined.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// ---------------------------------------------------------------- parser

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first double quote or backslash in [p, end), or end. Sixteen bytes at a time where
// SSE2 is there (every x86-64 CPU).
const char* quote_or_backslash(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; end - p >= 16; p += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
    if (hits) return p + __builtin_ctz(static_cast<unsigned>(hits));
  }
#endif
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

struct Parser {
  const char* cursor;
  const char* end;
  std::string error;
  std::int32_t depth = 0;
  const char* begin;

  void skip_ws() {
    while (cursor < end && is_ws(*cursor)) ++cursor;
  }

  bool fail(const char* reason) {
    if (error.empty()) {
      error = reason;
      error += " at byte ";
      error += std::to_string(cursor - begin);
    }
    return false;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits at the cursor; the cursor stays on the first digit on failure.
  bool parse_hex4(std::uint32_t& out) {
    if (end - cursor < 4) return fail("truncated unicode escape");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(cursor[i]);
      if (h < 0) return fail("invalid unicode escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    cursor += 4;
    out = v;
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool parse_string(std::string& out) {
    if (cursor >= end || *cursor != '"') return fail("expected string");
    const char* start = cursor + 1;
    // Fast path: no escape before the closing quote.
    const char* p = quote_or_backslash(start, end);
    if (p >= end) {
      cursor = end;
      return fail("unterminated string");
    }
    if (*p == '"') {
      out.assign(start, p);
      cursor = p + 1;
      return true;
    }
    out.clear();
    cursor = start;
    while (cursor < end) {
      char c = *cursor;
      if (c == '"') {
        ++cursor;
        return true;
      }
      if (c != '\\') {
        const char* run = cursor;
        cursor = quote_or_backslash(cursor, end);
        out.append(run, cursor);
        continue;
      }
      if (cursor + 1 >= end) {
        cursor = end;
        return fail("truncated escape");
      }
      char e = cursor[1];
      cursor += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\x08'; break;
        case 'f': out += '\x0C'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!parse_hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end - cursor >= 2 && cursor[0] == '\\' && cursor[1] == 'u') {
              cursor += 2;
              std::uint32_t low = 0;
              if (!parse_hex4(low)) return false;
              if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF));
              } else {
                append_utf8(out, 0xFFFD);
                append_utf8(out, low);
              }
            } else {
              append_utf8(out, 0xFFFD);
            }
          } else {
            append_utf8(out, cp);
          }
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
    cursor = end;
    return fail("unterminated string");
  }

  bool parse_number(Json& out) {
    const char* start = cursor;
    if (cursor < end && (*cursor == '-' || *cursor == '+')) ++cursor;
    const char* digits = cursor;
    bool int_digits = false;
    while (cursor < end && *cursor >= '0' && *cursor <= '9') {
      ++cursor;
      int_digits = true;
    }
    bool frac_digits = false;
    if (cursor < end && *cursor == '.') {
      const char* dot = cursor;
      ++cursor;
      while (cursor < end && *cursor >= '0' && *cursor <= '9') {
        ++cursor;
        frac_digits = true;
      }
      if (!int_digits && !frac_digits) cursor = dot;
    }
    (void)digits;
    if (!int_digits && !frac_digits) return fail("invalid number");
    if (cursor < end && (*cursor == 'e' || *cursor == 'E')) {
      ++cursor;
      if (cursor < end && (*cursor == '-' || *cursor == '+')) ++cursor;
      bool exp_digits = false;
      while (cursor < end && *cursor >= '0' && *cursor <= '9') {
        ++cursor;
        exp_digits = true;
      }
      if (!exp_digits) return fail("invalid exponent");
    }
    const char* conv = start;
    if (*conv == '+') ++conv;
    double v = 0;
    auto r = std::from_chars(conv, cursor, v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
      // Keep strtod's answer for overflow and underflow (infinity or zero).
      std::string copy(conv, cursor);
      v = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc()) {
      return fail("invalid number");
    }
    out.kind = Json::Kind::Number;
    out.number = v;
    return true;
  }

  bool parse_value(Json& out) {
    if (depth >= 128) return fail("nesting too deep");
    ++depth;
    skip_ws();
    if (cursor >= end) return fail("unexpected end of input");
    char c = *cursor;
    if (c == '"') {
      out.kind = Json::Kind::String;
      if (!parse_string(out.text)) return false;
    } else if (c == 't' || c == 'f' || c == 'n') {
      std::string_view lit = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (static_cast<std::size_t>(end - cursor) < lit.size() ||
          std::string_view(cursor, lit.size()) != lit) {
        return fail("invalid literal");
      }
      cursor += lit.size();
      if (c == 'n') {
        out.kind = Json::Kind::Null;
      } else {
        out.kind = Json::Kind::Bool;
        out.boolean = c == 't' ? 1 : 0;
      }
    } else if (c == '[') {
      out.kind = Json::Kind::Array;
      ++cursor;
      skip_ws();
      if (cursor < end && *cursor == ']') {
        ++cursor;
      } else {
        for (;;) {
          out.items.emplace_back();
          if (!parse_value(out.items.back())) return false;
          skip_ws();
          if (cursor >= end) return fail("unterminated array");
          if (*cursor == ',') {
            ++cursor;
            continue;
          }
          if (*cursor == ']') {
            ++cursor;
            break;
          }
          return fail("expected ',' or ']'");
        }
      }
    } else if (c == '{') {
      out.kind = Json::Kind::Object;
      ++cursor;
      skip_ws();
      if (cursor < end && *cursor == '}') {
        ++cursor;
      } else {
        for (;;) {
          skip_ws();
          std::string key;
          if (!parse_string(key)) return false;
          skip_ws();
          if (cursor >= end || *cursor != ':') return fail("expected ':'");
          ++cursor;
          out.members.emplace_back(std::move(key), Json());
          if (!parse_value(out.members.back().second)) return false;
          skip_ws();
          if (cursor >= end) return fail("unterminated object");
          if (*cursor == ',') {
            ++cursor;
            continue;
          }
          if (*cursor == '}') {
            ++cursor;
            break;
          }
          return fail("expected ',' or '}'");
        }
      }
    } else {
      if (!parse_number(out)) return false;
    }
    --depth;
    return true;
  }
};

}  // namespace

bool parse_json(std::string_view text, Json& out, std::string& error) {
  Parser p;
  p.begin = text.data();
  p.cursor = text.data();
  p.end = text.data() + text.size();
  out = Json();
  if (!p.parse_value(out)) {
    error = p.error.empty() ? std::string("invalid JSON") : p.error;
    return false;
  }
  p.skip_ws();
  if (p.cursor != p.end) {
    error = "trailing bytes after JSON value";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- writer

namespace {

void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[40];
  if (std::fabs(v) < 1e15 && v == static_cast<double>(static_cast<long long>(v))) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", v);
  }
  out += buf;
}

void append_escaped_impl(std::string& out, std::string_view s, bool utf8_safe) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  std::string cleaned;
  if (utf8_safe && !is_valid_utf8(s)) {
    append_valid_utf8(cleaned, s);
    s = cleaned;
  }
  // Runs of bytes that need no escape are copied whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void write_impl(const Json& v, std::string& out, bool utf8_safe) {
  switch (v.kind) {
    case Json::Kind::Null: out += "null"; break;
    case Json::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case Json::Kind::Number: append_number(out, v.number); break;
    case Json::Kind::String: append_escaped_impl(out, v.text, utf8_safe); break;
    case Json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items) {
        if (!first) out += ',';
        first = false;
        write_impl(item, out, utf8_safe);
      }
      out += ']';
      break;
    }
    case Json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.members) {
        if (!first) out += ',';
        first = false;
        append_escaped_impl(out, m.first, utf8_safe);
        out += ':';
        write_impl(m.second, out, utf8_safe);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) { append_escaped_impl(out, s, false); }

void write_json_into(const Json& value, std::string& out) { write_impl(value, out, false); }

std::string write_json(const Json& value) {
  std::string out;
  out.reserve(256);
  write_impl(value, out, false);
  return out;
}

std::string write_json_utf8_safe(const Json& value) {
  std::string out;
  out.reserve(256);
  write_impl(value, out, true);
  return out;
}

std::int64_t json_measure(const Json& v) {
  switch (v.kind) {
    case Json::Kind::Null: return 4;
    case Json::Kind::Bool: return v.boolean ? 4 : 5;
    case Json::Kind::Number: return 12;
    case Json::Kind::String: {
      std::int64_t n = 2;
      for (char ch : v.text) {
        switch (ch) {
          case '"': case '\\': case 0x08: case 0x09: case 0x0A: case 0x0C: case 0x0D: n += 2; break;
          default: n += 1;
        }
      }
      return n;
    }
    case Json::Kind::Array: {
      std::int64_t n = 2;
      for (const auto& item : v.items) n += json_measure(item) + 1;
      return n;
    }
    case Json::Kind::Object: {
      std::int64_t n = 2;
      for (const auto& m : v.members) {
        n += static_cast<std::int64_t>(m.first.size()) + 4 + json_measure(m.second) + 1;
      }
      return n;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- scanner

#if defined(__SSE2__)
namespace {

// Bit i is set where block[i] == c, over 64 bytes.
inline std::uint64_t byte_mask64(const char* block, char c) {
  const __m128i needle = _mm_set1_epi8(c);
  std::uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, needle))))
            << (16 * k);
  }
  return mask;
}

// The bits of the characters that a backslash escapes, given the bits of the backslashes
// in a 64-byte block. In a run of backslashes every other one escapes the next character,
// counting from the run's start; `carry` says whether the block's first character is
// escaped by the previous block, and is set for the next one. Runs are found with one
// addition instead of a loop: adding a run's first bit to the run carries through it.
inline std::uint64_t escaped_bits(std::uint64_t backslashes, std::uint64_t& carry) {
  constexpr std::uint64_t kEvenBits = 0x5555555555555555ull;
  backslashes &= ~carry;  // an escaped backslash starts nothing
  const std::uint64_t follows_escape = (backslashes << 1) | carry;
  const std::uint64_t odd_starts = backslashes & ~kEvenBits & ~follows_escape;
  std::uint64_t even_starts = 0;
  carry = __builtin_add_overflow(odd_starts, backslashes, &even_starts) ? 1 : 0;
  const std::uint64_t invert = even_starts << 1;
  return (kEvenBits ^ invert) & follows_escape;
}

// The end of a string from `p` on (just after its closing quote), 64 bytes at a time: the
// first quote that no backslash escapes. The last block is copied and padded with zeros,
// so nothing past `end` is read.
const char* string_end_sse2(const char* p, const char* end) {
  std::uint64_t carry = 0;
  char tail[64];
  while (p < end) {
    const char* block = p;
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (left < 64) {
      std::memcpy(tail, p, left);
      std::memset(tail + left, 0, 64 - left);
      block = tail;
    }
    const std::uint64_t escaped = escaped_bits(byte_mask64(block, '\\'), carry);
    const std::uint64_t quotes = byte_mask64(block, '"') & ~escaped;
    if (quotes) return p + __builtin_ctzll(quotes) + 1;
    p += 64;
  }
  return nullptr;
}

// The same with 32-byte compares.
__attribute__((target("avx2"))) std::uint64_t byte_mask64_avx2(const char* block, char c) {
  const __m256i needle = _mm256_set1_epi8(c);
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
  const auto lo_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, needle)));
  const auto hi_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, needle)));
  return (static_cast<std::uint64_t>(hi_bits) << 32) | lo_bits;
}

__attribute__((target("avx2"))) const char* string_end_avx2(const char* p, const char* end) {
  std::uint64_t carry = 0;
  char tail[64];
  while (p < end) {
    const char* block = p;
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (left < 64) {
      std::memcpy(tail, p, left);
      std::memset(tail + left, 0, 64 - left);
      block = tail;
    }
    const std::uint64_t escaped = escaped_bits(byte_mask64_avx2(block, '\\'), carry);
    const std::uint64_t quotes = byte_mask64_avx2(block, '"') & ~escaped;
    if (quotes) return p + __builtin_ctzll(quotes) + 1;
    p += 64;
  }
  return nullptr;
}

// The end of a string from the chunk `p` on, where no escape reaches into `p`: 64 bytes at
// a time, 32 per compare where the CPU has AVX2.
__attribute__((noinline)) const char* string_end_blocks(const char* p, const char* end) {
  static const bool wide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return wide ? string_end_avx2(p, end) : string_end_sse2(p, end);
}

// Most strings are short keys, ids and times without escapes: 16 bytes at a time, the
// first quote ends the string as long as no backslash came before it. Inlined into the
// scanners, which call it for every string of every line.
inline const char* string_end(const char* open, const char* end) {
  const char* p = open + 1;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; end - p >= 16; p += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, quote)));
    const auto slashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, backslash)));
    if ((slashes & ((quotes & (0u - quotes)) - 1)) != 0) break;  // a backslash before any quote here
    if (quotes) return p + __builtin_ctz(quotes) + 1;
  }
  return string_end_blocks(p, end);
}

}  // namespace

const char* skip_string(const char* open, const char* end) { return string_end(open, end); }

const char* skip_string_sse2(const char* open, const char* end) { return string_end_sse2(open + 1, end); }
#else
const char* skip_string(const char* open, const char* end) {
  bool escaped = false;
  for (const char* p = open + 1; p < end; ++p) {
    if (escaped) {
      escaped = false;
    } else if (*p == '\\') {
      escaped = true;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return nullptr;
}
namespace {
inline const char* string_end(const char* open, const char* end) { return skip_string(open, end); }
}  // namespace

const char* skip_string_sse2(const char* open, const char* end) { return skip_string(open, end); }
#endif

void append_code_unit(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

int hex_or_zero(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Decodes the escapes of a scanned key; surrogates are not joined.
std::string decode_key(const char* b, const char* e) {
  std::string out;
  for (const char* p = b; p < e; ++p) {
    if (*p != '\\') {
      out += *p;
      continue;
    }
    if (p + 1 >= e) break;  // a trailing backslash is dropped
    char c = *++p;
    switch (c) {
      case 'b': out += '\x08'; break;
      case 'f': out += '\x0C'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        int n = 0;
        while (n < 4 && p + 1 < e) {
          cp = cp * 16 + static_cast<std::uint32_t>(hex_or_zero(*++p));
          ++n;
        }
        append_code_unit(out, cp);
        break;
      }
      default: out += c;
    }
  }
  return out;
}

}  // namespace

bool scan_top_level(const char* data, std::size_t size, const std::vector<std::string_view>& wanted,
                    std::vector<TopField>& out, std::string& error) {
  thread_local std::vector<WantedField> found;
  out.clear();
  if (!scan_top_level_indexed(data, size, wanted, found, error)) return false;
  out.reserve(found.size());
  for (const WantedField& f : found) out.push_back(TopField{std::string(wanted[f.index]), f.value});
  return true;
}

bool scan_top_level_indexed(const char* data, std::size_t size, const std::vector<std::string_view>& wanted,
                            std::vector<WantedField>& out, std::string& error) {
  out.clear();
  const char* p = data;
  const char* end = data + size;
  auto skip_ws = [&] {
    while (p < end && is_ws(*p)) ++p;
  };
  skip_ws();
  if (p >= end || *p != '{') {
    error = "record is not a JSON object";
    return false;
  }
  ++p;
  skip_ws();
  if (p >= end) {
    error = "unterminated record object";
    return false;
  }
  if (*p == '}') return true;
  for (;;) {
    skip_ws();
    if (p >= end || *p != '"') {
      error = "record key is not a string";
      return false;
    }
    const char* key_open = p;
    const char* key_end = string_end(key_open, end);
    if (!key_end) {
      error = "unterminated record key";
      return false;
    }
    bool has_backslash = std::memchr(key_open + 1, '\\', static_cast<std::size_t>(key_end - 1 - (key_open + 1))) != nullptr;
    p = key_end;
    skip_ws();
    if (p >= end || *p != ':') {
      error = "record member without ':'";
      return false;
    }
    ++p;
    skip_ws();
    if (p >= end) {
      error = "malformed record member value";
      return false;
    }
    const char* value_begin = p;
    const char* value_end = nullptr;
    char c = *p;
    if (c == '"') {
      value_end = string_end(p, end);
      if (!value_end) {
        error = "malformed record member value";
        return false;
      }
    } else if (c == '[' || c == '{') {
      int count = 0;
      const char* q = p;
      while (q < end) {
        char b = *q;
        if (b == '"') {
          // Strings are most of a journal line: find their end with a byte search.
          const char* after = string_end(q, end);
          if (!after) break;
          q = after;
          continue;
        }
        if (b == '[' || b == '{') ++count;
        if (b == ']' || b == '}') {
          --count;
          if (count == 0) {
            value_end = q + 1;
            break;
          }
        }
        ++q;
      }
      if (!value_end) {
        error = "malformed record member value";
        return false;
      }
    } else {
      const char* q = p;
      while (q < end && !is_ws(*q) && *q != ',' && *q != ']' && *q != '}') ++q;
      value_end = q;
    }
    std::string_view key_raw(key_open + 1, static_cast<std::size_t>(key_end - 1 - (key_open + 1)));
    std::string key = has_backslash ? decode_key(key_raw.data(), key_raw.data() + key_raw.size()) : std::string();
    std::string_view key_view = has_backslash ? std::string_view(key) : key_raw;
    for (std::size_t w = 0; w < wanted.size(); ++w) {
      const std::string_view want = wanted[w];
      if (want.size() == key_view.size() && (want.empty() || want[0] == key_view[0]) && want == key_view) {
        out.push_back(WantedField{w, std::string_view(value_begin, static_cast<std::size_t>(value_end - value_begin))});
        break;
      }
    }
    p = value_end;
    skip_ws();
    if (p >= end) {
      error = "unterminated record object";
      return false;
    }
    if (*p == '}') return true;
    if (*p == ',') {
      if (p + 1 >= end) {
        error = "unterminated record object";
        return false;
      }
      ++p;
      continue;
    }
    error = "expected ',' or '}' in record";
    return false;
  }
}

std::string span_text(const TopField& field) { return span_text(field.value); }

std::string span_text(std::string_view v) {
  std::string out;
  span_text_into(v, out);
  return out;
}

void span_text_into(std::string_view v, std::string& out) {
  std::size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  if (i >= v.size()) return out.clear();
  v = v.substr(i);
  if (v[0] != '"') return void(out.assign(v));
  std::size_t last = v.rfind('"');
  if (last == 0 || last == std::string_view::npos) return out.clear();
  std::string_view content = v.substr(1, last - 1);
  if (content.find('\\') == std::string_view::npos) return void(out.assign(content));
  Json parsed;
  std::string err;
  if (parse_json(v, parsed, err)) return void(out = parsed.str_or(""));
  out.assign(content);
}

// ---------------------------------------------------------------- UTF-8

namespace {
bool is_cont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }
}  // namespace

std::int64_t utf8_codepoints(std::string_view s) {
  std::int64_t n = 0;
  for (char c : s) {
    if (!is_cont(static_cast<unsigned char>(c))) ++n;
  }
  return n;
}

std::string utf8_head(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  std::size_t taken = 0;
  while (pos < s.size() && taken < n) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    std::size_t len = 1;
    if ((c & 0xE0) == 0xC0) len = 2;
    else if ((c & 0xF0) == 0xE0) len = 3;
    else if ((c & 0xF8) == 0xF0) len = 4;
    if (pos + len > s.size()) len = 1;
    pos += len;
    ++taken;
  }
  return std::string(s.substr(0, pos));
}

std::string utf8_tail(std::string_view s, std::size_t n) {
  if (s.empty() || n == 0) return std::string();
  std::size_t count = 0;
  std::size_t pos = s.size();
  while (pos > 0) {
    --pos;
    if (!is_cont(static_cast<unsigned char>(s[pos]))) {
      ++count;
      if (count == n) return std::string(s.substr(pos));
    }
  }
  return std::string(s);
}

std::string utf8_excerpt(std::string_view s, std::size_t head, std::size_t tail) {
  if (s.size() <= head + tail) return std::string(s);
  std::size_t cut = head;
  while (cut > 0 && is_cont(static_cast<unsigned char>(s[cut]))) --cut;
  std::size_t tail_start = s.size() - tail;
  while (tail_start < s.size() && is_cont(static_cast<unsigned char>(s[tail_start]))) ++tail_start;
  std::size_t stripped = tail_start > cut ? tail_start - cut : 0;
  std::string out(s.substr(0, cut));
  out += "\n[... stripped ";
  out += std::to_string(stripped);
  out += " bytes; original in session history ...]\n";
  out += s.substr(tail_start);
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid (overlong forms,
// surrogates and code points above U+10FFFF are invalid).
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
  if (c1 < lo || c1 > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (!is_cont(static_cast<unsigned char>(s[i + k]))) return 0;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = valid_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_valid_utf8(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = valid_sequence_length(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      // One replacement per maximal bad run of continuation bytes.
      while (i < s.size() && is_cont(static_cast<unsigned char>(s[i]))) ++i;
      continue;
    }
    out.append(s.data() + i, len);
    i += len;
  }
}

}  // namespace kc
