#include "fast_line_scanner.hpp"

#include <cstring>

#include "json/json.hpp"
#include "session_index.hpp"

namespace velinto::native::FastSessionLineScanner {
namespace {

const char* skipBlanks(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  return p;
}

// A literal or a number; the full parse judges everything else.
bool isBareValue(std::string_view v) {
  if (v == "true" || v == "false" || v == "null") return true;
  if (v.empty() || !(v[0] == '-' || (v[0] >= '0' && v[0] <= '9'))) return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) return false;
  }
  return true;
}

// Steps over one value at `p`; for a string, its decoded text goes to `text` (when given).
// `isString` and `isNull` say what it was.
bool readValue(const char*& p, const char* end, std::optional<std::string>* text, bool* isNull = nullptr) {
  const char* begin = p;
  if (!NativeSessionStore::skipValue(p, end)) return false;
  const bool quoted = *begin == '"';
  if (*begin != '"' && *begin != '{' && *begin != '[') {
    std::string_view bare(begin, static_cast<std::size_t>(p - begin));
    if (!isBareValue(bare)) return false;
    if (isNull) *isNull = bare == "null";
  } else if (isNull) {
    *isNull = false;
  }
  if (!text) return true;
  if (!quoted) {
    text->reset();  // a value of another type counts as absent
    return true;
  }
  std::string_view inner(begin + 1, static_cast<std::size_t>(p - begin - 2));
  if (inner.find('\\') == std::string_view::npos) {
    *text = std::string(inner);
    return true;
  }
  kc::Json decoded;
  std::string error;
  if (!kc::parse_json(std::string_view(begin, static_cast<std::size_t>(p - begin)), decoded, error)) return false;
  *text = decoded.text;
  return true;
}

// Walks the members of the object at `p` (which points at "{"), calling
// `onMember(key, p, end)`; the callback moves `p` past the value. Leaves `p` after "}".
template <typename OnMember>
bool scanMembers(const char*& p, const char* end, OnMember&& onMember) {
  p = skipBlanks(p + 1, end);
  if (p >= end) return false;
  if (*p == '}') {
    ++p;
    return true;
  }
  for (;;) {
    p = skipBlanks(p, end);
    if (p >= end || *p != '"') return false;
    const char* keyStart = p + 1;
    const void* quote = std::memchr(keyStart, '"', static_cast<std::size_t>(end - keyStart));
    if (!quote) return false;
    const char* keyEnd = static_cast<const char*>(quote);
    if (std::memchr(keyStart, '\\', static_cast<std::size_t>(keyEnd - keyStart))) return false;  // escaped key
    std::string_view key(keyStart, static_cast<std::size_t>(keyEnd - keyStart));
    p = skipBlanks(keyEnd + 1, end);
    if (p >= end || *p != ':') return false;
    p = skipBlanks(p + 1, end);
    if (p >= end || !onMember(key, p, end)) return false;
    p = skipBlanks(p, end);
    if (p >= end) return false;
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p == '}') {
      ++p;
      return true;
    }
    return false;
  }
}

}  // namespace

bool scan(std::string_view line, ScannedLine& out) {
  out = ScannedLine();
  const char* p = skipBlanks(line.data(), line.data() + line.size());
  const char* end = line.data() + line.size();
  if (p >= end || *p != '{') return false;
  bool ok = scanMembers(p, end, [&](std::string_view key, const char*& v, const char* e) {
    if (key == "type") return readValue(v, e, &out.type);
    if (key == "id") return readValue(v, e, &out.id);
    if (key == "parentId") {
      out.hasParentKey = true;
      return readValue(v, e, &out.parentId, &out.parentIsNull);
    }
    if (key == "provider") return readValue(v, e, &out.provider);
    if (key == "modelId") return readValue(v, e, &out.modelId);
    if (key == "thinkingLevel") return readValue(v, e, &out.thinkingLevel);
    if (key == "firstKeptEntryId") return readValue(v, e, &out.firstKeptEntryId);
    if (key == "message") {
      out.role.reset();
      out.messageProvider.reset();
      out.model.reset();
      if (*v != '{') return readValue(v, e, nullptr);
      // One pass: the message's own members are read while it is stepped over.
      return scanMembers(v, e, [&](std::string_view inner, const char*& w, const char* we) {
        if (inner == "role") return readValue(w, we, &out.role);
        if (inner == "provider") return readValue(w, we, &out.messageProvider);
        if (inner == "model") return readValue(w, we, &out.model);
        return readValue(w, we, nullptr);
      });
    }
    return readValue(v, e, nullptr);
  });
  return ok && skipBlanks(p, end) == end;
}

}  // namespace velinto::native::FastSessionLineScanner
