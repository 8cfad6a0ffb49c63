#include "app/agents/json_read.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/agents/text_util.hpp"

namespace velinto::agents::json {

std::optional<object> parseObject(std::string_view line) {
  boost::system::error_code ec;
  value parsed = boost::json::parse(line, ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  return std::move(parsed.as_object());
}

const object* objectAt(const object& o, std::string_view key) {
  const auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().as_object() : nullptr;
}

const array* arrayAt(const object& o, std::string_view key) {
  const auto it = o.find(key);
  return it != o.end() && it->value().is_array() ? &it->value().as_array() : nullptr;
}

const array* objectListAt(const object& o, std::string_view key) {
  const array* list = arrayAt(o, key);
  if (!list) return nullptr;
  for (const value& element : *list)
    if (!element.is_object()) return nullptr;
  return list;
}

std::optional<std::string> stringAt(const object& o, std::string_view key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().as_string());
}

std::optional<std::string> nonEmptyStringAt(const object& o, std::string_view key) {
  auto s = stringAt(o, key);
  if (s && s->empty()) return std::nullopt;
  return s;
}

std::optional<std::string> firstStringAt(const object& o,
                                         std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (auto s = stringAt(o, key)) return s;
  return std::nullopt;
}

std::optional<int64_t> asInt(const value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v.get_uint64());
  return std::nullopt;
}

std::optional<int64_t> intAt(const object& o, std::string_view key) {
  const auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return asInt(it->value());
}

std::optional<double> numberAt(const object& o, std::string_view key) {
  const auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  const value& v = it->value();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

int64_t truncatedIntAt(const object& o, std::string_view key) {
  const auto it = o.find(key);
  if (it == o.end()) return 0;
  const value& v = it->value();
  if (auto i = asInt(v)) return *i;
  if (v.is_uint64()) return INT64_MAX;
  if (v.is_double()) {
    const double d = v.get_double();
    if (!std::isfinite(d)) return 0;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::optional<bool> boolAt(const object& o, std::string_view key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->value().is_bool()) return std::nullopt;
  return it->value().get_bool();
}

std::optional<std::vector<std::string>> stringListAt(const object& o, std::string_view key) {
  const array* list = arrayAt(o, key);
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const value& element : *list) {
    if (!element.is_string()) return std::nullopt;
    out.emplace_back(element.as_string());
  }
  return out;
}

namespace {

void writeString(std::string& out, std::string_view s) {
  out += boost::json::serialize(boost::json::string_view(s.data(), s.size()));
}

void writeNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  out.append(buffer, ec == std::errc() ? end : buffer);
}

void write(std::string& out, const value& v, bool sortKeys) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case boost::json::kind::double_: writeNumber(out, v.get_double()); return;
    case boost::json::kind::string: writeString(out, v.get_string()); return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const value& element : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write(out, element, sortKeys);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const object& o = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& member : o) members.push_back(&member);
      if (sortKeys)
        std::sort(members.begin(), members.end(),
                  [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        writeString(out, member->key());
        out += ':';
        write(out, member->value(), sortKeys);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string sortedCompact(const value& v) {
  std::string out;
  write(out, v, true);
  return out;
}

std::string compact(const value& v) {
  std::string out;
  write(out, v, false);
  return out;
}

std::string compactJSONSummary(const value& v, size_t limit) {
  if (v.is_string()) return text::prefixCharacters(text::trimmed(v.get_string()), limit);
  if (v.is_object()) {
    if (v.get_object().empty()) return "";
    return text::prefixCharacters(sortedCompact(v), limit);
  }
  if (v.is_array()) {
    if (v.get_array().empty()) return "";
    return text::prefixCharacters(sortedCompact(v), limit);
  }
  return "";
}

}  // namespace velinto::agents::json
