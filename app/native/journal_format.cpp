#include "journal_format.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"

namespace velinto::native {
namespace {

void writeString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void writeNumber(std::string& out, double v) {
  char buf[40];
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no infinities; a writer never produces them on purpose
    return;
  }
  if (std::fabs(v) < 9007199254740992.0 && v == std::floor(v)) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", v);
  }
  out += buf;
}

void writeValue(std::string& out, const kc::Json& v) {
  switch (v.kind) {
    case kc::Json::Kind::Null: out += "null"; break;
    case kc::Json::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case kc::Json::Kind::Number: writeNumber(out, v.number); break;
    case kc::Json::Kind::String: writeString(out, v.text); break;
    case kc::Json::Kind::Array: {
      out.push_back('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        writeValue(out, v.items[i]);
      }
      out.push_back(']');
      break;
    }
    case kc::Json::Kind::Object: {
      // Sort positions by key; among equal keys the later member wins.
      std::vector<std::size_t> order(v.members.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return v.members[a].first < v.members[b].first;
      });
      out.push_back('{');
      bool first = true;
      for (std::size_t k = 0; k < order.size(); ++k) {
        const auto& m = v.members[order[k]];
        if (k + 1 < order.size() && v.members[order[k + 1]].first == m.first) continue;
        if (!first) out.push_back(',');
        first = false;
        writeString(out, m.first);
        out.push_back(':');
        writeValue(out, m.second);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string writeRecord(const kc::Json& value) {
  std::string out;
  writeValue(out, value);
  return out;
}

std::uint64_t lineChecksum(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {  // zlib takes 32-bit lengths
    uInt chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = crc32(crc, p, chunk);
    p += chunk;
    left -= chunk;
  }
  return crc <= 1 ? 1 : static_cast<std::uint64_t>(crc);
}

std::string journalTimestampNow() { return base::time::iso8601_ms(base::time::now()); }

std::string newEntryId() {
  std::string text = base::Uuid::v4().str();
  std::string id;
  for (char c : text) {
    if (c != '-') id.push_back(c);
    if (id.size() == 8) break;
  }
  return id;
}

kc::Json parseISOMillis(const std::string* text) {
  if (!text || text->empty()) return kc::Json();
  auto t = base::time::parse_iso8601(*text);
  if (!t) return kc::Json();
  return kc::Json::number_value(static_cast<double>(base::time::epoch_ms(*t)));
}

const kc::Json* lastMember(const kc::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.members.rbegin(); it != object.members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

const std::string* stringMember(const kc::Json& object, std::string_view key) {
  const kc::Json* v = lastMember(object, key);
  return v && v->is_string() ? &v->text : nullptr;
}

std::int64_t nowMillis() { return base::time::now_epoch_ms(); }

}  // namespace velinto::native
