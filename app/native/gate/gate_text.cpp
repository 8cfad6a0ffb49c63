#include "gate_text.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

#include "base/time.hpp"
#include "base/utf8.hpp"

namespace velinto::native::gate {
namespace {

// Byte offsets at which the first `limit` clusters end (all of them for a negative limit).
std::vector<std::size_t> clusterEnds(std::string_view text, std::int64_t limit) {
  std::vector<std::size_t> ends;
  if (text.empty() || limit == 0) return ends;
  // UTF-16 copy with a map from each UTF-16 unit back to its byte offset.
  std::u16string units;
  std::vector<std::size_t> byteAt;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    char32_t cp = 0xFFFD;
    if (auto decoded = base::utf8::decode(text, i)) {
      cp = *decoded;
    } else {
      ++i;  // a stray byte counts as one character of its own
    }
    if (cp > 0xFFFF) {
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      byteAt.push_back(start);
      byteAt.push_back(start);
    } else {
      units.push_back(static_cast<char16_t>(cp));
      byteAt.push_back(start);
    }
  }
  byteAt.push_back(text.size());
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* raw = ubrk_open(UBRK_CHARACTER, nullptr, reinterpret_cast<const UChar*>(units.data()),
                                  static_cast<int32_t>(units.size()), &status);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(raw, &ubrk_close);
  if (U_FAILURE(status) || !raw) {  // no ICU data: fall back to code points
    for (std::size_t u = 1; u <= units.size(); ++u) {
      if (u < units.size() && byteAt[u] == byteAt[u - 1]) continue;
      ends.push_back(byteAt[u]);
      if (limit > 0 && static_cast<std::int64_t>(ends.size()) == limit) break;
    }
    return ends;
  }
  ubrk_first(raw);
  for (int32_t b = ubrk_next(raw); b != UBRK_DONE; b = ubrk_next(raw)) {
    ends.push_back(byteAt[static_cast<std::size_t>(b)]);
    if (limit > 0 && static_cast<std::int64_t>(ends.size()) == limit) break;
  }
  return ends;
}

}  // namespace

std::int64_t characterCount(std::string_view text) { return static_cast<std::int64_t>(clusterEnds(text, -1).size()); }

std::string firstCharacters(std::string_view text, std::int64_t n) {
  if (n <= 0) return {};
  auto ends = clusterEnds(text, n);
  if (static_cast<std::int64_t>(ends.size()) < n) return std::string(text);
  return std::string(text.substr(0, ends.back()));
}

bool isWhiteSpace(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string trimmed(std::string_view text) {
  std::size_t begin = 0, end = 0, i = 0;
  bool seen = false;
  while (i < text.size()) {
    const std::size_t start = i;
    auto cp = base::utf8::decode(text, i);
    if (!cp) ++i;
    if (cp && isWhiteSpace(*cp)) continue;
    if (!seen) begin = start;
    seen = true;
    end = i;
  }
  return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::int64_t nowMillis() {
  const std::int64_t us = base::time::now().time_since_epoch().count();
  return us >= 0 ? (us + 500) / 1000 : -((-us + 500) / 1000);
}

}  // namespace velinto::native::gate
