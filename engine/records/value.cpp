#include "engine/records/value.hpp"

#include "engine/records/float_text.hpp"
#include "engine/records/source.hpp"
#include "engine/records/writer.hpp"

#include <algorithm>
#include <cstdio>

namespace brisel::records {

Value::Value(int64_t i) {
  if (i >= 0)
    data_ = static_cast<uint64_t>(i);
  else
    data_ = i;
}

Value::Value(Object o) {
  // Stable sort, then keep the last of each run of equal keys.
  std::stable_sort(o.begin(), o.end(), [](const Member& a, const Member& b) { return a.first < b.first; });
  Object unique;
  unique.reserve(o.size());
  for (auto& m : o) {
    if (!unique.empty() && unique.back().first == m.first)
      unique.back().second = std::move(m.second);
    else
      unique.push_back(std::move(m));
  }
  data_ = std::move(unique);
}

Value Value::unsorted_object(Object members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

void Value::set(std::string key, Value v) {
  Object& o = as_object();
  auto it = std::lower_bound(o.begin(), o.end(), key, [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != o.end() && it->first == key)
    it->second = std::move(v);
  else
    o.insert(it, Member(std::move(key), std::move(v)));
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = std::lower_bound(o.begin(), o.end(), key, [](const Member& m, std::string_view k) { return m.first < k; });
  if (it != o.end() && it->first == key) return &it->second;
  return nullptr;
}

const Value& Value::operator[](std::string_view key) const {
  static const Value kNull;
  const Value* v = find(key);
  return v ? *v : kNull;
}

std::string to_text(const Value& v) {
  TextSink sink;
  sink.value(v);
  return sink.take();
}

std::string to_pretty_text(const Value& v) {
  TextSink sink(true);
  sink.value(v);
  return sink.take();
}

// ---- failures and their texts ----

std::string DecodeFailure::display() const {
  if (!positioned) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void fail(std::string message) { throw DecodeFailure(std::move(message)); }

namespace msg {

std::string found_string(std::string_view s) {
  // Quoted like a debug print: quotes and backslashes escaped, common controls by
  // letter, other controls as \u{hex}.
  std::string out = "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

std::string found(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_integer: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::negative_integer: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::floating: return "floating point `" + shortest_f64(n.f) + "`";
  }
  return {};
}

std::string found(const Value& v) {
  switch (v.type()) {
    case Value::Type::null: return "null";
    case Value::Type::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::unsigned_integer: return "integer `" + std::to_string(v.as_u64()) + "`";
    case Value::Type::negative_integer: return "integer `" + std::to_string(v.as_i64()) + "`";
    case Value::Type::floating: return "floating point `" + shortest_f64(v.as_f64()) + "`";
    case Value::Type::string: return found_string(v.as_string());
    case Value::Type::array: return "sequence";
    case Value::Type::object: return "map";
  }
  return {};
}

std::string name_list(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expecting) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expecting);
}
std::string invalid_value(std::string_view found, std::string_view expecting) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expecting);
}
std::string invalid_length(uint64_t n, std::string_view expecting) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expecting);
}
std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }
std::string unknown_field(std::string_view name, std::span<const std::string_view> accepted) {
  if (accepted.empty()) return "unknown field `" + std::string(name) + "`, there are no fields";
  return "unknown field `" + std::string(name) + "`, expected " + name_list(accepted);
}
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  if (variants.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
  return "unknown variant `" + std::string(name) + "`, expected " + name_list(variants);
}

}  // namespace msg
}  // namespace brisel::records
