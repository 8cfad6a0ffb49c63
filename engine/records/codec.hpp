// One codec per engine record: decode from JSON text, bytes, an open file or a JSON
// value, and encode to a JSON value, compact text or indented text, all by the same
// rules (member and positional forms, presence, unknown members, enumerations) and with
// exact failure messages.
//
//   auto r = records::decode_text<DeviceJwk>(R"({"kty":"EC",...})");
//   if (!r) log(r.error().message);   // "missing field `crv` at line 1 column 14"
//   std::string text = records::encode_text(*r);
//
// A record type declares its members once, in a table (see record_spec below), next to
// the struct; the codec does the rest.
#pragma once

#include "base/result.hpp"
#include "engine/records/source.hpp"
#include "engine/records/value.hpp"

#include <cstdint>
#include <istream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace brisel::records {

template <typename T, typename = void>
struct Codec;  // decode(Source&, T&), encode(Sink&, const T&), is_none(const T&)

// ---------------------------------------------------------------------------------
// Records

enum class Presence : uint8_t {
  required,   // must be present
  optional,   // absent or null is none; the positional form still needs its element
  defaulted,  // absent keeps the struct's default; the positional form may end before it
  flatten,    // another record's members at this record's level (see flatten<>())
};
enum class Write : uint8_t { always, omit_if_none, never };
enum class Unknown : uint8_t { skip, refuse };

struct FieldInfo {
  std::string_view name;
  std::vector<std::string_view> aliases;  // further accepted names
  Presence presence;
  Write write;
  void (*decode)(Source&, void* record);
  void (*encode)(Sink&, const void* record);
  bool (*is_none)(const void* record);
};

struct RecordSpec {
  // `expecting` is the record's expecting text: "struct AuthorRef" or
  // "struct variant Request::memory_push".
  RecordSpec(std::string expecting, Unknown unknown, std::vector<FieldInfo> fields,
             bool array_form = true, void (*check)(const void*) = nullptr);

  std::string expecting;
  std::string long_expecting;  // "struct AuthorRef with 2 elements"
  Unknown unknown;
  bool array_form;  // false for records that take another record's members at their level
  std::vector<FieldInfo> fields;
  std::vector<std::string_view> accepted;  // names and aliases, for unknown-member messages
  bool has_flatten = false;  // some member takes the unknown members of the record's level
  void (*check)(const void*);  // relation checks after all members are read; may call fail()
};

void decode_record(Source& s, void* out, const RecordSpec& spec);
void encode_record(Sink& k, const void* in, const RecordSpec& spec);
void encode_record_members(Sink& k, const void* in, const RecordSpec& spec);  // no braces

template <typename M>
struct MemberTraits;
template <typename R, typename M>
struct MemberTraits<M R::*> {
  using Record = R;
  using Member = M;
};

// A member of a record table: field<&Rec::member>("name", presence, write, alias).
template <auto Ptr>
FieldInfo field(std::string_view name, Presence presence, Write write = Write::always,
                std::string_view alias = {}) {
  using R = typename MemberTraits<decltype(Ptr)>::Record;
  using M = typename MemberTraits<decltype(Ptr)>::Member;
  std::vector<std::string_view> aliases;
  if (!alias.empty()) aliases.push_back(alias);
  return FieldInfo{
      name, std::move(aliases), presence, write,
      [](Source& s, void* r) { Codec<M>::decode(s, static_cast<R*>(r)->*Ptr); },
      [](Sink& k, const void* r) { Codec<M>::encode(k, static_cast<const R*>(r)->*Ptr); },
      [](const void* r) { return Codec<M>::is_none(static_cast<const R*>(r)->*Ptr); }};
}
// A member accepted under several further names.
inline FieldInfo with_aliases(FieldInfo f, std::initializer_list<std::string_view> aliases) {
  f.aliases.assign(aliases.begin(), aliases.end());
  return f;
}
// Shorthands for the usual combinations.
template <auto Ptr>
FieldInfo req(std::string_view name) { return field<Ptr>(name, Presence::required); }
template <auto Ptr>
FieldInfo opt(std::string_view name) { return field<Ptr>(name, Presence::optional); }
template <auto Ptr>
FieldInfo def(std::string_view name) { return field<Ptr>(name, Presence::defaulted); }
// Defaulted and left out of the output when none.
template <auto Ptr>
FieldInfo omit(std::string_view name) { return field<Ptr>(name, Presence::defaulted, Write::omit_if_none); }

// A record whose members sit at the enclosing record's level. The enclosing record sets
// unknown members aside and reads this one from them once its own object has ended; it
// then has no positional form (pass array_form = false).
template <auto Ptr>
FieldInfo flatten() {
  using R = typename MemberTraits<decltype(Ptr)>::Record;
  using M = typename MemberTraits<decltype(Ptr)>::Member;
  return FieldInfo{
      {}, {}, Presence::flatten, Write::always,
      [](Source& s, void* r) { Codec<M>::decode(s, static_cast<R*>(r)->*Ptr); },
      [](Sink& k, const void* r) {
        encode_record_members(k, &(static_cast<const R*>(r)->*Ptr), record_spec(static_cast<const M*>(nullptr)));
      },
      [](const void*) { return false; }};
}
// The same, for members of the record itself described by a second table.
template <const RecordSpec& (*Spec)()>
FieldInfo flatten_view() {
  return FieldInfo{{}, {}, Presence::flatten, Write::always,
                   [](Source& s, void* r) { decode_record(s, r, Spec()); },
                   [](Sink& k, const void* r) { encode_record_members(k, r, Spec()); },
                   [](const void*) { return false; }};
}

// A record type R opts in by declaring, next to it:
//   const RecordSpec& record_spec(const R*);
template <typename T>
concept Record = requires(const T* p) {
  { record_spec(p) } -> std::same_as<const RecordSpec&>;
};

template <Record T>
struct Codec<T> {
  static void decode(Source& s, T& v) { decode_record(s, &v, record_spec(static_cast<const T*>(nullptr))); }
  static void encode(Sink& k, const T& v) { encode_record(k, &v, record_spec(static_cast<const T*>(nullptr))); }
  static bool is_none(const T&) { return false; }
};

// ---------------------------------------------------------------------------------
// Enumerations written by name. An enum E opts in by declaring, next to it:
//   std::span<const std::string_view> enum_names(E);   // in declaration order
template <typename T>
concept NamedEnum = std::is_enum_v<T> && requires(T e) {
  { enum_names(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <NamedEnum T>
struct Codec<T> {
  static void decode(Source& s, T& v) { v = static_cast<T>(s.name_form(enum_names(T{}))); }
  static void encode(Sink& k, const T& v) { k.string(enum_names(T{})[static_cast<size_t>(v)]); }
  static bool is_none(const T&) { return false; }
};
template <NamedEnum T>
std::string_view name_of(T v) { return enum_names(T{})[static_cast<size_t>(v)]; }

// ---------------------------------------------------------------------------------
// Enumerations whose variants carry data: a std::variant whose alternatives are
// records (or Unit for variants without data), tagged by a member ("tagged": the
// variant's members sit beside the tag) or by a tag and a content member ("adjacent").

struct Unit {
  friend bool operator==(const Unit&, const Unit&) = default;
};

enum class EnumForm : uint8_t { tagged, adjacent };

struct VariantInfo {
  std::string_view name;
  bool has_data;
  void (*decode)(Source&, void* variant);       // emplaces the alternative and reads its data
  void (*encode)(Sink&, const void* variant);   // writes the data
  void (*encode_members)(Sink&, const void* variant);  // tagged form: the members alone
};

struct EnumSpec {
  EnumSpec(std::string enum_name, EnumForm form, std::string tag, std::string content,
           std::vector<VariantInfo> variants, size_t (*index)(const void*));
  std::string enum_name;
  std::string expecting;  // "internally tagged enum X" or "adjacently tagged enum X"
  EnumForm form;
  std::string tag;
  std::string content;
  std::vector<VariantInfo> variants;
  std::vector<std::string_view> names;
  size_t (*index)(const void*);
};

void decode_enum(Source& s, void* out, const EnumSpec& spec);
void encode_enum(Sink& k, const void* in, const EnumSpec& spec);

template <typename V, size_t I>
VariantInfo variant(std::string_view name) {
  using A = std::variant_alternative_t<I, V>;
  VariantInfo info{name, !std::is_same_v<A, Unit>, nullptr, nullptr, nullptr};
  info.decode = [](Source& s, void* v) {
    auto& a = static_cast<V*>(v)->template emplace<I>();
    if constexpr (!std::is_same_v<A, Unit>) Codec<A>::decode(s, a);
  };
  info.encode = [](Sink& k, const void* v) {
    if constexpr (!std::is_same_v<A, Unit>) Codec<A>::encode(k, std::get<I>(*static_cast<const V*>(v)));
  };
  info.encode_members = [](Sink& k, const void* v) {
    if constexpr (Record<A>)
      encode_record_members(k, &std::get<I>(*static_cast<const V*>(v)), record_spec(static_cast<const A*>(nullptr)));
  };
  return info;
}

template <typename V>
size_t variant_index(const void* v) { return static_cast<const V*>(v)->index(); }

// A variant type E opts in by declaring: const EnumSpec& enum_spec(const E*);
template <typename T>
concept TaggedEnum = requires(const T* p) {
  { enum_spec(p) } -> std::same_as<const EnumSpec&>;
};

template <TaggedEnum T>
struct Codec<T> {
  static void decode(Source& s, T& v) { decode_enum(s, &v, enum_spec(static_cast<const T*>(nullptr))); }
  static void encode(Sink& k, const T& v) { encode_enum(k, &v, enum_spec(static_cast<const T*>(nullptr))); }
  static bool is_none(const T&) { return false; }
};

// ---------------------------------------------------------------------------------
// Plain member types

template <>
struct Codec<std::string> {
  static void decode(Source& s, std::string& v) { v = s.string("a string"); }
  static void encode(Sink& k, const std::string& v) { k.string(v); }
  static bool is_none(const std::string&) { return false; }
};

template <>
struct Codec<bool> {
  static void decode(Source& s, bool& v) { v = s.boolean("a boolean"); }
  static void encode(Sink& k, const bool& v) { k.boolean(v); }
  static bool is_none(const bool&) { return false; }
};

// Integer reading shared by all widths: kind errors for floats, value errors out of range.
uint64_t read_unsigned(Source& s, uint64_t max, std::string_view type_name);
int64_t read_signed(Source& s, std::string_view type_name);

template <typename T>
constexpr std::string_view int_type_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else return "i64";
}

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static_assert(std::is_unsigned_v<T> || std::is_same_v<T, int64_t>, "integer members are u8-u64 or i64");
  static void decode(Source& s, T& v) {
    if constexpr (std::is_unsigned_v<T>)
      v = static_cast<T>(read_unsigned(s, std::numeric_limits<T>::max(), int_type_name<T>()));
    else
      v = read_signed(s, int_type_name<T>());
  }
  static void encode(Sink& k, const T& v) {
    if constexpr (std::is_unsigned_v<T>) k.u64(v); else k.i64(v);
  }
  static bool is_none(const T&) { return false; }
};

// The size type: an unsigned 64-bit integer whose messages name "usize".
struct Usize {
  uint64_t value = 0;
  friend bool operator==(const Usize&, const Usize&) = default;
};
template <>
struct Codec<Usize> {
  static void decode(Source& s, Usize& v) { v.value = read_unsigned(s, UINT64_MAX, "usize"); }
  static void encode(Sink& k, const Usize& v) { k.u64(v.value); }
  static bool is_none(const Usize&) { return false; }
};

double read_float(Source& s, std::string_view type_name);

template <>
struct Codec<double> {
  static void decode(Source& s, double& v) { v = read_float(s, "f64"); }
  static void encode(Sink& k, const double& v) { k.f64(v); }
  static bool is_none(const double&) { return false; }
};

template <>
struct Codec<float> {
  static void decode(Source& s, float& v) { v = static_cast<float>(read_float(s, "f32")); }
  static void encode(Sink& k, const float& v) { k.f32(v); }
  static bool is_none(const float&) { return false; }
};

template <>
struct Codec<Value> {
  static void decode(Source& s, Value& v) { v = s.any(); }
  static void encode(Sink& k, const Value& v) { k.value(v); }
  static bool is_none(const Value&) { return false; }
};

template <typename T>
struct Codec<std::optional<T>> {
  static void decode(Source& s, std::optional<T>& v) {
    if (s.take_null()) {
      v.reset();
      return;
    }
    Codec<T>::decode(s, v.emplace());
  }
  static void encode(Sink& k, const std::optional<T>& v) {
    if (v) Codec<T>::encode(k, *v); else k.null();
  }
  static bool is_none(const std::optional<T>& v) { return !v.has_value(); }
};

// Lists: an array of T, read until its end.
template <typename T>
struct Codec<std::vector<T>> {
  static void decode(Source& s, std::vector<T>& v) {
    v.clear();
    auto shape = s.open("a sequence", false, true);
    try {
      while (s.next_element()) Codec<T>::decode(s, v.emplace_back());
    } catch (DecodeFailure& f) {
      s.abandon(shape, f);
      throw;
    }
    s.close(shape);
  }
  static void encode(Sink& k, const std::vector<T>& v) {
    k.begin_array();
    for (const T& e : v) Codec<T>::encode(k, e);
    k.end_array();
  }
  // A list left out when none is left out when empty.
  static bool is_none(const std::vector<T>& v) { return v.empty(); }
};

// Maps from string keys: an object; a repeated key keeps its last value.
template <typename T>
struct Codec<std::map<std::string, T>> {
  static void decode(Source& s, std::map<std::string, T>& v) {
    v.clear();
    auto shape = s.open("a map", true, false);
    try {
      std::string_view key;
      while (s.next_key(key)) {
        std::string name(key);
        s.member_value();
        T item{};
        Codec<T>::decode(s, item);
        v.insert_or_assign(std::move(name), std::move(item));
      }
    } catch (DecodeFailure& f) {
      s.abandon(shape, f);
      throw;
    }
    s.close(shape);
  }
  static void encode(Sink& k, const std::map<std::string, T>& v) {
    k.begin_object();
    for (const auto& [key, item] : v) {
      k.key(key);
      Codec<T>::encode(k, item);
    }
    k.end_object();
  }
  static bool is_none(const std::map<std::string, T>&) { return false; }
};

// ---------------------------------------------------------------------------------
// Entry points

struct DecodeFn {
  void (*run)(Source&, void*);
  void* out;
};
base::Result<void> run_decode_text(std::string_view text, DecodeFn fn);
base::Result<void> run_decode_stream(std::istream& in, DecodeFn fn);
base::Result<void> run_decode_value(Value v, DecodeFn fn);
base::Result<void> run_decode_file(const std::string& path, DecodeFn fn);

// The code of every decode error; its message is the exact display text.
inline constexpr std::string_view kDecodeErrorCode = "INVALID_RECORD";

template <typename T>
DecodeFn decode_fn(T& out) {
  return DecodeFn{[](Source& s, void* p) { Codec<T>::decode(s, *static_cast<T*>(p)); }, &out};
}

// JSON text held as text or as bytes (checked for UTF-8 either way).
template <typename T>
base::Result<T> decode_text(std::string_view text) {
  T out{};
  if (auto r = run_decode_text(text, decode_fn(out)); !r) return r.error();
  return out;
}
template <typename T>
base::Result<T> decode_bytes(std::span<const uint8_t> bytes) {
  return decode_text<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// JSON text read from an open stream to its end.
template <typename T>
base::Result<T> decode_stream(std::istream& in) {
  T out{};
  if (auto r = run_decode_stream(in, decode_fn(out)); !r) return r.error();
  return out;
}
// JSON text read from a file to its end; a read failure gives the system's message.
template <typename T>
base::Result<T> decode_file(const std::string& path) {
  T out{};
  if (auto r = run_decode_file(path, decode_fn(out)); !r) return r.error();
  return out;
}
template <typename T>
base::Result<T> decode_value(Value v) {
  T out{};
  if (auto r = run_decode_value(std::move(v), decode_fn(out)); !r) return r.error();
  return out;
}

Value encode_to_value(void (*encode)(Sink&, const void*), const void* in);
std::string encode_to_text(void (*encode)(Sink&, const void*), const void* in, bool pretty);

template <typename T>
Value encode_value(const T& v) {
  return encode_to_value([](Sink& k, const void* p) { Codec<T>::encode(k, *static_cast<const T*>(p)); }, &v);
}
template <typename T>
std::string encode_text(const T& v) {
  return encode_to_text([](Sink& k, const void* p) { Codec<T>::encode(k, *static_cast<const T*>(p)); }, &v, false);
}
template <typename T>
std::string encode_pretty(const T& v) {
  return encode_to_text([](Sink& k, const void* p) { Codec<T>::encode(k, *static_cast<const T*>(p)); }, &v, true);
}

// JSON text into a value (depth budget, strict syntax, last repeated key wins).
base::Result<Value> parse_value(std::string_view text);

}  // namespace brisel::records
