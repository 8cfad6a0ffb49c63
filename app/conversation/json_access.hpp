// Lenient readers over the native core's JSON value: a member of the wrong JSON type
// counts as absent. Every pointer returned lives as long as the value it was read from.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace velinto::conversation::json {

inline const kc::Json* member(const kc::Json* v, std::string_view key) {
  return (v && v->is_object()) ? v->find(key) : nullptr;
}
inline const std::string* str(const kc::Json* v, std::string_view key) {
  const kc::Json* m = member(v, key);
  return (m && m->is_string()) ? &m->text : nullptr;
}
inline const std::string* nonEmptyStr(const kc::Json* v, std::string_view key) {
  const std::string* s = str(v, key);
  return (s && !s->empty()) ? s : nullptr;
}
inline std::optional<std::string> optStr(const kc::Json* v, std::string_view key) {
  if (const std::string* s = str(v, key)) return *s;
  return std::nullopt;
}
inline std::optional<std::string> optNonEmpty(const kc::Json* v, std::string_view key) {
  if (const std::string* s = nonEmptyStr(v, key)) return *s;
  return std::nullopt;
}
inline const kc::Json* obj(const kc::Json* v, std::string_view key) {
  const kc::Json* m = member(v, key);
  return (m && m->is_object()) ? m : nullptr;
}
inline const kc::Json* arr(const kc::Json* v, std::string_view key) {
  const kc::Json* m = member(v, key);
  return (m && m->is_array()) ? m : nullptr;
}
inline bool isTrue(const kc::Json* v, std::string_view key) {
  const kc::Json* m = member(v, key);
  return m && m->is_true();
}
inline std::optional<bool> optBool(const kc::Json* v, std::string_view key) {
  const kc::Json* m = member(v, key);
  if (m && m->is_bool()) return m->boolean != 0;
  return std::nullopt;
}
// An integral JSON number inside the 64-bit range.
inline bool isInteger(const kc::Json* m) {
  return m && m->is_number() && std::isfinite(m->number) && std::floor(m->number) == m->number &&
         std::fabs(m->number) < 9.2e18;
}
inline std::optional<std::int64_t> optInt(const kc::Json* v, std::string_view key) {
  const kc::Json* m = member(v, key);
  if (isInteger(m)) return static_cast<std::int64_t>(m->number);
  return std::nullopt;
}
// A number read as a 64-bit integer (fraction dropped).
inline std::optional<std::int64_t> optNumberAsInt(const kc::Json* v, std::string_view key) {
  const kc::Json* m = member(v, key);
  if (m && m->is_number() && std::isfinite(m->number) && std::fabs(m->number) < 9.2e18)
    return static_cast<std::int64_t>(m->number);
  return std::nullopt;
}
inline std::optional<double> optDouble(const kc::Json* v, std::string_view key) {
  const kc::Json* m = member(v, key);
  if (m && m->is_number()) return m->number;
  return std::nullopt;
}
// The value of the first of the keys that exists, whatever its type.
inline const kc::Json* firstPresent(const kc::Json* v, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (const kc::Json* m = member(v, k)) return m;
  return nullptr;
}
inline const std::string* firstStr(const kc::Json* v, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (const std::string* s = str(v, k)) return s;
  return nullptr;
}

// Compact JSON with the keys of every object sorted; only objects and arrays serialise.
std::optional<std::string> sortedJson(const kc::Json* value);

}  // namespace velinto::conversation::json
