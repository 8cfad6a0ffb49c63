#include "app/agents/text_util.hpp"

#include <cctype>

#include "base/uuid.hpp"

namespace velinto::agents::text {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its code point and sets `length`.
// Invalid bytes decode as themselves, one byte long.
char32_t decode(std::string_view s, size_t i, size_t& length) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    length = 1;
    return b;
  }
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      length = 1;
      return b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  length = n;
  return cp;
}

bool isSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Code points that extend the character before them.
bool isExtend(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) ||
         (c >= 0x0591 && c <= 0x05BD) || (c >= 0x0610 && c <= 0x061A) ||
         (c >= 0x064B && c <= 0x065F) || (c >= 0x0900 && c <= 0x0903) ||
         (c >= 0x093A && c <= 0x094F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
         (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F) ||
         (c >= 0xE0100 && c <= 0xE01EF) || c == 0x200D;
}

bool isRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

}  // namespace

std::string trimmed(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = 0;
    if (!isSpace(decode(s, begin, n))) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) >> 6) == 0x2) --start;
    size_t n = 0;
    const char32_t c = decode(s, start, n);
    if (start + n != end || !isSpace(c)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string prefixCharacters(std::string_view s, size_t limit) {
  size_t i = 0, characters = 0;
  char32_t previous = 0;
  bool pendingRegional = false;
  while (i < s.size()) {
    size_t n = 0;
    const char32_t c = decode(s, i, n);
    const bool joins = i > 0 && (isExtend(c) || previous == 0x200D ||
                                 (previous == '\r' && c == '\n') ||
                                 (pendingRegional && isRegionalIndicator(c)));
    if (!joins) {
      if (characters == limit) break;
      ++characters;
      pendingRegional = isRegionalIndicator(c);
    } else if (isRegionalIndicator(c)) {
      pendingRegional = false;
    }
    previous = c;
    i += n;
  }
  return std::string(s.substr(0, i));
}

bool isValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    const char32_t cp = decode(s, i, n);
    if (n == 1 && b >= 0x80) return false;
    if (n > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
          (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return false;
    }
    i += n;
  }
  return true;
}

std::string prefixBytesLossy(std::string_view s, size_t maxBytes) {
  std::string_view head = s.substr(0, maxBytes);
  std::string out;
  size_t i = 0;
  while (i < head.size()) {
    size_t n = 0;
    const auto b = static_cast<unsigned char>(head[i]);
    decode(head, i, n);
    if (n == 1 && b >= 0x80) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // Skip the rest of a sequence cut at the end.
      ++i;
      while (i < head.size() && (static_cast<unsigned char>(head[i]) >> 6) == 0x2) ++i;
      continue;
    }
    out.append(head.substr(i, n));
    i += n;
  }
  return out;
}

std::string lowercased(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string uppercased(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string newUUID(bool upperCase) {
  const base::Uuid id = base::Uuid::v4();
  return upperCase ? id.str_upper() : id.str();
}

std::vector<std::string> split(std::string_view s, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(separator, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

namespace {
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() &&
        std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string percentEncodedPath(std::string_view path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}
}  // namespace

std::string linkAbsoluteString(const std::string& link) {
  if (contains(link, "://")) return link;
  return "file://" + percentEncodedPath(link);
}

std::string linkFilePath(const std::string& link) {
  if (startsWith(link, "file://")) {
    std::string_view rest = std::string_view(link).substr(7);
    // file://host/path: skip an authority part.
    if (!rest.empty() && rest.front() != '/') {
      const size_t slash = rest.find('/');
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    return percentDecoded(rest);
  }
  return link;
}

std::string linkLastPathComponent(const std::string& link) {
  std::string path = contains(link, "://") && !startsWith(link, "file://")
                         ? link.substr(link.find("://") + 3)
                         : linkFilePath(link);
  const size_t query = path.find_first_of("?#");
  if (contains(link, "://") && query != std::string::npos) path.resize(query);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace velinto::agents::text
