#include "app/conversation/text_util.hpp"

#include <cctype>

namespace velinto::conversation {

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

std::string trimmed(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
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

std::size_t charCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if (!isContinuation(c)) ++n;
  return n;
}

std::string firstChars(std::string_view s, std::size_t n) {
  std::size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    if (!isContinuation(static_cast<unsigned char>(s[i]))) {
      if (count == n) break;
      ++count;
    }
  }
  return std::string(s.substr(0, i));
}

std::string utf8Repaired(std::string_view b) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= b.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = isContinuation(static_cast<unsigned char>(b[i + k]));
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok) {
      out.append(b.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      ++i;
      while (i < b.size() && isContinuation(static_cast<unsigned char>(b[i]))) ++i;
    }
  }
  return out;
}

std::string plainSidebarText(std::string_view text, std::size_t maxChars) {
  std::string out;
  bool inFence = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::string l = trimmed(line);
    if (l.rfind("```", 0) == 0) {
      inFence = !inFence;
      continue;
    }
    if (inFence || l.empty()) continue;
    if (l.find_first_not_of("|-: ") == std::string::npos) continue;  // table rule
    std::size_t skip = 0;
    while (skip < l.size() && (l[skip] == '#' || l[skip] == '>')) ++skip;
    if (l.size() > skip + 1 && (l[skip] == '-' || l[skip] == '*' || l[skip] == '+') && l[skip + 1] == ' ') skip += 2;
    std::string body;
    for (std::size_t i = skip; i < l.size(); ++i) {
      char c = l[i];
      if (c == '!' && i + 1 < l.size() && l[i + 1] == '[') {  // image: drop entirely
        std::size_t close = l.find(')', i);
        if (close != std::string::npos) {
          i = close;
          continue;
        }
      }
      if (c == '[') {  // link text kept, target dropped
        std::size_t close = l.find("](", i);
        std::size_t end = close == std::string::npos ? close : l.find(')', close);
        if (end != std::string::npos) {
          body.append(l, i + 1, close - i - 1);
          i = end;
          continue;
        }
      }
      if (c == '|' || c == '*' || c == '`') c = ' ';
      body.push_back(c);
    }
    for (char c : body) {
      if (isBlank(c)) {
        if (!out.empty() && out.back() != ' ') out.push_back(' ');
      } else {
        out.push_back(c);
      }
    }
    if (!out.empty() && out.back() != ' ') out.push_back(' ');
  }
  out = trimmed(out);
  if (charCount(out) > maxChars) out = trimmed(firstChars(out, maxChars)) + "\xE2\x80\xA6";
  return out;
}

}  // namespace velinto::conversation
