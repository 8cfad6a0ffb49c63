#include "engine/board/canonical_json.hpp"

#include "engine/records/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace brisel::board {

namespace {

constexpr const char* kNotFinite = "Board canonical numbers must be finite";

// The name as UTF-16 code units, for ordering members.
std::u16string utf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

bool encode(const records::Value& v, std::string& out) {
  using T = records::Value::Type;
  switch (v.type()) {
    case T::null: out += "null"; return true;
    case T::boolean: out += v.as_bool() ? "true" : "false"; return true;
    case T::unsigned_integer: out += std::to_string(v.as_u64()); return true;
    case T::negative_integer: out += std::to_string(v.as_i64()); return true;
    case T::floating:
      if (!std::isfinite(v.as_f64())) return false;
      out += ecmascript_number(v.as_f64());
      return true;
    case T::string: records::append_json_string(out, v.as_string()); return true;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_array()) {
        if (!first) out += ',';
        first = false;
        if (!encode(item, out)) return false;
      }
      out += ']';
      return true;
    }
    case T::object: break;
  }
  const auto& members = v.as_object();
  std::vector<std::pair<std::u16string, const records::Value::Member*>> order;
  order.reserve(members.size());
  for (const auto& m : members) order.emplace_back(utf16(m.first), &m);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  bool first = true;
  for (const auto& [key, member] : order) {
    if (!first) out += ',';
    first = false;
    records::append_json_string(out, member->first);
    out += ':';
    if (!encode(member->second, out)) return false;
  }
  out += '}';
  return true;
}

}  // namespace

std::string ecmascript_number(double value) {
  if (value == 0) return "0";
  if (value < 0) return "-" + ecmascript_number(-value);
  // The shortest digits that read back as the same double, and their decimal exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string sci(buf, r.ptr);
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  const int exponent = std::stoi(sci.substr(e + 1));
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // the decimal point sits after n digits
  if (k <= n && n <= 21) return digits + std::string(static_cast<size_t>(n - k), '0');
  if (0 < n && n <= 21) return digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
  if (-6 < n && n <= 0) return "0." + std::string(static_cast<size_t>(-n), '0') + digits;
  const std::string exp = (n - 1 >= 0 ? "+" : "-") + std::to_string(std::abs(n - 1));
  if (k == 1) return digits + "e" + exp;
  return digits.substr(0, 1) + "." + digits.substr(1) + "e" + exp;
}

std::variant<std::string, std::string> canonical_encode(const records::Value& value) {
  std::string out;
  if (!encode(value, out)) return std::variant<std::string, std::string>(std::in_place_index<1>, kNotFinite);
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(out));
}

}  // namespace brisel::board
