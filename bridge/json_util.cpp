#include "bridge/json_util.hpp"

#include "base/digest.hpp"
#include "base/uuid.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace bridge {

namespace {

void write_value(const json::value& v, std::string& out) {
  switch (v.kind()) {
    case json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      bool first = true;
      for (auto* kv : members) {
        if (!first) out.push_back(',');
        first = false;
        out += json::serialize(json::string_view(kv->key()));
        out.push_back(':');
        write_value(kv->value(), out);
      }
      out.push_back('}');
      return;
    }
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(e, out);
      }
      out.push_back(']');
      return;
    }
    case json::kind::double_:
      if (!std::isfinite(v.get_double())) {
        out += "null";
        return;
      }
      out += json::serialize(v);
      return;
    default:
      out += json::serialize(v);
  }
}

// Decodes one UTF-8 code point at s[i]; returns its length or 0 when invalid.
size_t utf8_char(std::string_view s, size_t i, uint32_t* cp) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  uint32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3F);
  }
  if ((len == 2 && v < 0x80) || (len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *cp = v;
  return len;
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string json_text(const json::value& v) {
  std::string out;
  write_value(v, out);
  return out;
}

std::optional<json::value> parse_json(std::string_view text, std::string* error) {
  json::parse_options opt;
  opt.max_depth = 128;
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, opt);
  if (ec) {
    if (error) *error = ec.message();
    return std::nullopt;
  }
  return v;
}

const json::value* get_member(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(json::string_view(key.data(), key.size()));
}

std::optional<std::string> get_string(const json::value& v, std::string_view key) {
  auto* m = get_member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

std::optional<uint64_t> get_uint(const json::value& v, std::string_view key) {
  auto* m = get_member(v, key);
  if (!m) return std::nullopt;
  if (m->is_uint64()) return m->get_uint64();
  if (m->is_int64() && m->get_int64() >= 0) return static_cast<uint64_t>(m->get_int64());
  return std::nullopt;
}

bool get_bool_true(const json::value& v, std::string_view key) {
  auto* m = get_member(v, key);
  return m && m->is_bool() && m->get_bool();
}

const json::value* pointer(const json::value& v, std::string_view ptr) {
  boost::system::error_code ec;
  auto* r = v.find_pointer(json::string_view(ptr.data(), ptr.size()), ec);
  return ec ? nullptr : r;
}

std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    uint32_t cp = 0;
    size_t n = utf8_char(s, b, &cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // step back to the start of the last character
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    uint32_t cp = 0;
    size_t n = utf8_char(s, start, &cp);
    if (n == 0 || start + n != e || !is_unicode_space(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

std::string sha256_hex(std::string_view text) {
  auto bytes = base::digest::sha256_bytes(text);
  return base::digest::to_hex(bytes);
}

std::string uuid_hex(size_t n) {
  std::string out;
  while (out.size() < n) {
    for (char c : base::Uuid::v4().str())
      if (c != '-') out.push_back(c);
  }
  out.resize(n);
  return out;
}

int64_t now_unix_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

double now_unix_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0.0 : static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t cp = 0;
    size_t n = utf8_char(bytes, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t cp = 0;
    size_t n = utf8_char(bytes, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace bridge
