#include "app/transcript/graphemes.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <memory>

namespace velinto::transcript {

GraphemePrefix firstGraphemes(std::string_view text, std::size_t n) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<UText, decltype(&utext_close)> utGuard(ut, &utext_close);
  UBreakIterator* it = U_SUCCESS(status) ? ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status) : nullptr;
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> itGuard(it, &ubrk_close);
  if (it) ubrk_setUText(it, ut, &status);
  if (!it || U_FAILURE(status)) {
    // Without ICU's iterator, count code points: never worse than cutting bytes.
    std::size_t count = 0, i = 0;
    for (; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == n) break;
    }
    return {std::string(text.substr(0, i)), i < text.size()};
  }
  std::size_t count = 0;
  int32_t end = ubrk_first(it);
  while (count < n) {
    const int32_t next = ubrk_next(it);
    if (next == UBRK_DONE) break;
    end = next;
    ++count;
  }
  const auto bytes = static_cast<std::size_t>(end);
  return {std::string(text.substr(0, bytes)), bytes < text.size()};
}

bool isWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

}  // namespace velinto::transcript
