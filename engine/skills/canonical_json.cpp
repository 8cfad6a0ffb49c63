#include "engine/skills/canonical_json.hpp"

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "engine/records/writer.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace brisel::skills {

namespace {

// UTF-8 to UTF-16 code units; nullopt when the text is not well-formed UTF-8.
std::optional<std::u16string> to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto decoded = base::utf8::decode(s, i);
    if (!decoded) return std::nullopt;
    uint32_t cp = *decoded;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

SkillError float_refused() {
  return SkillError::make(SkillErrorCode::FORMAT_INVALID, "floats are not valid in canonical skill documents");
}
SkillError not_utf8() {
  return SkillError::make(SkillErrorCode::FORMAT_INVALID, "canonical skill documents must be UTF-8");
}

bool write_string(std::string& out, std::string_view s) {
  if (!base::utf8::is_valid(s)) return false;
  records::append_json_string(out, s);  // '/', DEL and every non-ASCII byte stay as they are
  return true;
}

std::optional<SkillError> write_value(std::string& out, const records::Value& v) {
  using T = records::Value::Type;
  switch (v.type()) {
    case T::null: out += "null"; return std::nullopt;
    case T::boolean: out += v.as_bool() ? "true" : "false"; return std::nullopt;
    case T::unsigned_integer: out += std::to_string(v.as_u64()); return std::nullopt;
    case T::negative_integer: out += std::to_string(v.as_i64()); return std::nullopt;
    case T::floating: return float_refused();
    case T::string:
      if (!write_string(out, v.as_string())) return not_utf8();
      return std::nullopt;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto err = write_value(out, e)) return err;
      }
      out.push_back(']');
      return std::nullopt;
    }
    case T::object: {
      // Sorted through references, by UTF-16 code units (a character above U+FFFF sorts
      // by its high surrogate, so before U+E000..U+FFFF).
      struct Entry {
        std::u16string key16;
        const records::Value::Member* member;
      };
      std::vector<Entry> entries;
      entries.reserve(v.as_object().size());
      for (const auto& m : v.as_object()) {
        auto k = to_utf16(m.first);
        if (!k) return not_utf8();
        entries.push_back({std::move(*k), &m});
      }
      std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key16 < b.key16; });
      out.push_back('{');
      bool first = true;
      for (const auto& e : entries) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, e.member->first);
        out.push_back(':');
        if (auto err = write_value(out, e.member->second)) return err;
      }
      out.push_back('}');
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

SkillResult<std::string> encode_canonical_skill_json(const records::Value& value) {
  std::string out;
  out.reserve(128);
  if (auto err = write_value(out, value)) return std::move(*err);
  return out;
}

std::string tagged_digest(std::string_view tag, std::string_view payload) {
  base::digest::Blake3 h;
  h.update(tag);
  h.update(std::string_view("\0", 1));
  h.update(payload);
  return "blake3:" + base::digest::to_hex(h.finish());
}

SkillResult<std::string> domain_digest_json(std::string_view tag, const records::Value& value) {
  auto bytes = encode_canonical_skill_json(value);
  if (auto* err = std::get_if<SkillError>(&bytes)) return std::move(*err);
  return tagged_digest(tag, std::get<std::string>(bytes));
}

}  // namespace brisel::skills
