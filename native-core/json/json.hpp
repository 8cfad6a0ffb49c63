// The native core's own JSON value, text codec and top-level field scanner.
//
// Every input of the library (options documents, journal lines, entry arrays) is read
// into a kc::Json, and every result document is built as one and written once.
// Objects keep their members in insertion order (duplicates included), numbers are
// doubles, strings are byte strings that may hold any bytes.
//
//   kc::Json doc;  std::string err;
//   if (!kc::parse_json(text, doc, err)) return fail(err);
//   doc.put("ok", kc::Json::boolean_value(true));  std::string out = kc::write_json(doc);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kc {

// A failure carried between the layers: a snake_case code and an English message.
struct Error {
  std::string code;
  std::string message;

  Error() = default;
  Error(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  Error(Error&& o) noexcept : code(std::move(o.code)), message(std::move(o.message)) {
    o.code.clear();
    o.message.clear();
  }
  Error& operator=(Error&& o) noexcept {
    if (this != &o) {
      code = std::move(o.code);
      message = std::move(o.message);
      o.code.clear();
      o.message.clear();
    }
    return *this;
  }
  void set(std::string c, std::string m) {
    code = std::move(c);
    message = std::move(m);
  }
};

class Json {
 public:
  enum class Kind : std::uint8_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };
  using Member = std::pair<std::string, Json>;

  Kind kind = Kind::Null;
  std::uint8_t boolean = 0;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::vector<Member> members;

  Json() = default;
  Json(const Json&) = default;
  Json(Json&& o) noexcept;
  Json& operator=(const Json& o);
  Json& operator=(Json&& o) noexcept;

  // Constructors of one kind.
  static Json string(const char* s);
  static Json string_value(std::string s);
  static Json number_value(double v);
  static Json boolean_value(bool v);
  static Json array();
  static Json object();

  bool is_null() const { return kind == Kind::Null; }
  bool is_bool() const { return kind == Kind::Bool; }
  bool is_number() const { return kind == Kind::Number; }
  bool is_string() const { return kind == Kind::String; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_true() const { return kind == Kind::Bool && boolean != 0; }

  // Sets (or replaces in place) the first member with this key; turns a non-object into
  // an empty object first. The reference lives until `members` next changes.
  Json& put(std::string key, Json value);
  // First member with this key, or null when none or not an object.
  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);
  // Appends to an array (a non-array becomes an empty array first); returns the index.
  std::size_t push(Json value);
  // Removes the first member with this key; false when there is none.
  bool remove(std::string_view key);
  // `text` when this is a string, else the fallback (no conversion).
  std::string str_or(std::string_view fallback) const;
};

// Text of a string member, or the default when the value is not an object, the member is
// missing or not a string.
std::string string_field(const Json& value, std::string_view key, std::string_view fallback);

// Rounds half away from zero to a signed 64-bit integer (saturating at the range ends).
std::int64_t round_half_away(double v);

// ---- text codec ----

// True when the whole text is one JSON value, optionally surrounded by white space.
// On false `error` holds the reason, ending in " at byte <offset>" for positioned errors.
bool parse_json(std::string_view text, Json& out, std::string& error);
inline bool parse_json(const char* data, std::size_t size, Json& out, std::string& error) {
  return parse_json(std::string_view(data, size), out, error);
}

// Compact JSON text. Strings are written byte for byte (invalid UTF-8 passes through).
std::string write_json(const Json& value);
void write_json_into(const Json& value, std::string& out);
void append_escaped(std::string& out, std::string_view s);

// The same text, but every invalid UTF-8 sequence inside strings and keys is written as
// U+FFFD, so documents that leave the library are always valid UTF-8.
std::string write_json_utf8_safe(const Json& value);

// An estimate of the length of the value's JSON text, computed without writing it.
std::int64_t json_measure(const Json& value);

// ---- top-level field scanner ----

struct TopField {
  std::string key;
  std::string_view value;  // raw value text; a string value includes its quotes
};

// Walks one JSON object and returns the raw value texts of the wanted top-level members
// (in text order, duplicates included) without building any value.
bool scan_top_level(const char* data, std::size_t size, const std::vector<std::string_view>& wanted,
                    std::vector<TopField>& out, std::string& error);

// The same walk, reporting each wanted member by its position in `wanted` instead of a
// copy of its key: no allocation per member, for readers that scan every line of a file.
struct WantedField {
  std::size_t index;
  std::string_view value;
};
bool scan_top_level_indexed(const char* data, std::size_t size, const std::vector<std::string_view>& wanted,
                            std::vector<WantedField>& out, std::string& error);

// Position after the closing quote of the string whose opening quote is at `open`;
// nullptr when there is none.
const char* skip_string(const char* open, const char* end);
// The same without the AVX2 path, which skip_string takes where the CPU has it (so the
// tests cover both).
const char* skip_string_sse2(const char* open, const char* end);

// The text of a scanned member: a string's decoded content, else the raw value text.
std::string span_text(const TopField& field);
std::string span_text(std::string_view value);
// The same text written into `out` (whose buffer is reused).
void span_text_into(std::string_view value, std::string& out);

// ---- UTF-8 helpers (texts are never validated) ----

std::int64_t utf8_codepoints(std::string_view s);
std::string utf8_head(std::string_view s, std::size_t n);
std::string utf8_tail(std::string_view s, std::size_t n);
std::string utf8_excerpt(std::string_view s, std::size_t head, std::size_t tail);

// Appends `s` with every invalid UTF-8 sequence replaced by U+FFFD.
void append_valid_utf8(std::string& out, std::string_view s);
bool is_valid_utf8(std::string_view s);
// Appends one UTF-16 code unit (a \uXXXX escape) as UTF-8; a lone surrogate keeps its
// three bytes.
void append_code_unit(std::string& out, std::uint32_t cp);

}  // namespace kc
