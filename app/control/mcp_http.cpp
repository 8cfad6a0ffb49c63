#include "mcp_http.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <vector>

namespace velinto::control {

namespace {

// The length of a space-like code point at the start of `s` (0 when there is none).
size_t leadingSpace(std::string_view s, bool lineBreaks) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == ' ' || b == '\t') return 1;
  if (lineBreaks && (b == '\n' || b == '\r' || b == 0x0B || b == 0x0C)) return 1;
  auto starts = [&](std::string_view prefix) { return s.starts_with(prefix); };
  if (starts("\xC2\xA0")) return 2;                           // no-break space
  if (lineBreaks && starts("\xC2\x85")) return 2;             // next line
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) return 3;
  if (s.size() >= 3 && starts("\xE2\x80")) {
    const auto c = static_cast<unsigned char>(s[2]);
    if (c >= 0x80 && c <= 0x8A) return 3;                     // en quad .. hair space
    if (lineBreaks && (c == 0xA8 || c == 0xA9)) return 3;     // line and paragraph separators
  }
  return 0;
}

// The length of a space-like code point that ends `s`.
size_t trailingSpace(std::string_view s, bool lineBreaks) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (leadingSpace(s.substr(s.size() - n), lineBreaks) == n) return n;
  return 0;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A signed integer in `base`, or none when the text is not one (or does not fit).
std::optional<long long> parseInteger(std::string_view text, int base) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (char ch : text) {
    int digit;
    if (ch >= '0' && ch <= '9') digit = ch - '0';
    else if (base == 16 && ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
    else if (base == 16 && ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
    else return std::nullopt;
    if (value > (std::numeric_limits<long long>::max() - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return negative ? -value : value;
}

}  // namespace

std::string trimSpaces(std::string_view text, bool lineBreaks) {
  while (size_t n = leadingSpace(text, lineBreaks)) text.remove_prefix(n);
  while (size_t n = trailingSpace(text, lineBreaks)) text.remove_suffix(n);
  return std::string(text);
}

HttpRequestReader::Status HttpRequestReader::feed(std::string_view bytes) {
  if (phase_ == Phase::done) return status_;
  buffer_.append(bytes);
  switch (phase_) {
    case Phase::head: {
      if (buffer_.find("\r\n\r\n") == std::string::npos) return buffer_.size() > kMaxHeadBytes ? drop() : status_;
      return parseHead();
    }
    case Phase::lengthBody:
      if (buffer_.size() > kMaxBodyBytes) return drop();
      if (buffer_.size() >= expected_) {
        request_.body = buffer_.substr(0, expected_);
        return complete();
      }
      return status_;
    case Phase::chunked:
      return advanceChunked();
    case Phase::done:
      break;
  }
  return status_;
}

HttpRequestReader::Status HttpRequestReader::finish() {
  if (phase_ == Phase::lengthBody) {
    request_.body = buffer_;
    return complete();
  }
  if (phase_ == Phase::done) return status_;
  return drop();
}

HttpRequestReader::Status HttpRequestReader::parseHead() {
  const size_t end = buffer_.find("\r\n\r\n");
  const std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  if (!validUtf8(head)) return drop();

  std::vector<std::string_view> lines;
  std::string_view rest(head);
  for (;;) {
    size_t cut = rest.find("\r\n");
    lines.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  std::vector<std::string_view> pieces;
  for (std::string_view line = lines[0]; !line.empty();) {
    size_t space = line.find(' ');
    if (space != 0) pieces.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  if (pieces.size() < 2) return drop();
  request_.method = std::string(pieces[0]);
  for (auto& c : request_.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string_view target = pieces[1];
  request_.path = std::string(target.substr(0, target.find('?')));
  if (request_.path.empty()) request_.path = "/";
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    request_.headers[lower(trimSpaces(lines[i].substr(0, colon)))] = trimSpaces(lines[i].substr(colon + 1));
  }

  if (auto te = request_.headers.find("transfer-encoding");
      te != request_.headers.end() && lower(te->second).find("chunked") != std::string::npos) {
    phase_ = Phase::chunked;
    return advanceChunked();
  }
  long long length = 0;
  if (auto cl = request_.headers.find("content-length"); cl != request_.headers.end())
    length = parseInteger(cl->second, 10).value_or(0);
  if (length < 0 || length > static_cast<long long>(kMaxBodyBytes)) return drop();
  expected_ = static_cast<size_t>(length);
  phase_ = Phase::lengthBody;
  return feed({});
}

HttpRequestReader::Status HttpRequestReader::advanceChunked() {
  for (;;) {
    if (expected_ == 0) {  // waiting for a size line
      size_t lineEnd = buffer_.find("\r\n");
      if (lineEnd == std::string::npos) return buffer_.size() > kMaxBodyBytes ? drop() : status_;
      std::string line = buffer_.substr(0, lineEnd);
      if (!validUtf8(line)) line.clear();
      line = trimSpaces(std::string_view(line).substr(0, line.find(';')));
      auto size = parseInteger(line, 16);
      if (!size || *size < 0 || *size > static_cast<long long>(kMaxBodyBytes)) return drop();
      buffer_.erase(0, lineEnd + 2);
      if (*size == 0) return complete();
      expected_ = static_cast<size_t>(*size) + 2;
    }
    if (buffer_.size() < expected_) {
      return request_.body.size() + buffer_.size() > kMaxBodyBytes ? drop() : status_;
    }
    request_.body.append(buffer_, 0, expected_ - 2);
    buffer_.erase(0, expected_);
    expected_ = 0;
    if (request_.body.size() > kMaxBodyBytes) return drop();
  }
}

std::string httpResponse(int status, std::string_view reason, std::string_view jsonBody) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(jsonBody.size()) +
                    "\r\nConnection: close\r\n\r\n";
  out += jsonBody;
  return out;
}

std::string httpEmpty(int status, std::string_view reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace velinto::control
