#include "runtime/json_util.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

namespace velinto_rt {

RtError io_error(int err) { return rt_error("io", std::strerror(err)); }

RtError io_error(int err, std::string_view path) {
  return rt_error("io", std::string(std::strerror(err)) + ": " + std::string(path));
}

const json::value* member(const json::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  if (!obj) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->value();
}

const json::value* member(const json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->value();
}

const json::value* member(const json::value* v, std::string_view key) {
  return v ? member(*v, key) : nullptr;
}

std::optional<std::int64_t> as_i64(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    auto u = v->get_uint64();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::string> as_string(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::string text_or(const json::value* v, std::string_view fallback) {
  if (v && v->is_string()) return std::string(v->get_string());
  return std::string(fallback);
}

bool is_blank(std::string_view s) {
  for (unsigned char c : s)
    if (!std::isspace(c)) return false;
  return true;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

bool is_nonblank_string(const json::value* v) {
  return v && v->is_string() && !is_blank(v->get_string());
}

bool is_true(const json::value* v) { return v && v->is_bool() && v->get_bool(); }

bool is_null_or_absent(const json::value* v) { return !v || v->is_null(); }

std::optional<json::array> string_list(const json::value* v) {
  if (!v || !v->is_array()) return std::nullopt;
  json::array out;
  for (const auto& e : v->get_array())
    if (e.is_string()) out.push_back(e);
  return out;
}

std::string compact(const json::value& v) { return json::serialize(v); }

namespace {

void write_pretty(std::string& out, const json::value& v, int depth) {
  auto indent = [&](int d) { out.append(static_cast<std::size_t>(d) * 2, ' '); };
  if (const auto* obj = v.if_object()) {
    if (obj->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& kv : *obj) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      out += json::serialize(json::value(kv.key()));
      out += ": ";
      write_pretty(out, kv.value(), depth + 1);
    }
    out += "\n";
    indent(depth);
    out += "}";
  } else if (const auto* arr = v.if_array()) {
    if (arr->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& e : *arr) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      write_pretty(out, e, depth + 1);
    }
    out += "\n";
    indent(depth);
    out += "]";
  } else {
    out += json::serialize(v);
  }
}

}  // namespace

std::string pretty(const json::value& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

Result<json::value> parse_json_text(std::string_view text) {
  return parse_json_text(text, json::storage_ptr());
}

Result<json::value> parse_json_text(std::string_view text, json::storage_ptr sp) {
  json::stream_parser parser;
  parser.reset(std::move(sp));
  boost::system::error_code ec;
  std::size_t used = parser.write_some(text.data(), text.size(), ec);
  if (!ec) {
    // Anything after the value must be white space.
    std::size_t rest = used;
    while (rest < text.size() && std::isspace(static_cast<unsigned char>(text[rest]))) ++rest;
    if (rest < text.size()) {
      ec = json::error::extra_data;
      used = rest;
    } else {
      parser.finish(ec);
      used = text.size();
    }
  }
  if (ec) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < used && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return rt_error("json", ec.message() + " at line " + std::to_string(line) + " column " +
                                std::to_string(column));
  }
  return parser.release();
}

void put(json::object& obj, std::string_view key, json::value value) {
  auto it = obj.find(key);
  if (it != obj.end()) {
    it->value() = std::move(value);
  } else {
    obj.emplace(key, std::move(value));
  }
}

}  // namespace velinto_rt
