#include "engine/store/white_space.hpp"

#include <cstdint>

namespace brisel::store {

namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Length of the well-formed UTF-8 sequence starting at `i`, with its code point; 0 when
// the bytes there are not one (such bytes are never white space).
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  return n;
}

// Start of the UTF-8 sequence that ends just before `end`.
size_t sequence_start_before(std::string_view s, size_t end) {
  size_t b = end - 1;
  while (b > 0 && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
  return b;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  uint32_t cp = 0;
  while (begin < text.size()) {
    size_t n = decode_at(text, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t b = sequence_start_before(text, end);
    size_t n = b >= begin ? decode_at(text, b, cp) : 0;
    if (n == 0 || b + n != end || !is_white_space(cp)) break;
    end = b;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> strip_boundary(const std::vector<std::string_view>& lines) {
  std::vector<std::string> out(lines.begin(), lines.end());
  if (out.empty()) return out;
  out.front() = std::string(trim_white_space(out.front()));
  if (out.size() > 1) out.back() = std::string(trim_white_space(out.back()));
  return out;
}

}  // namespace brisel::store
