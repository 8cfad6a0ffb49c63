// User-perceived characters (grapheme clusters, by ICU's break iterator) of UTF-8 text:
// character budgets of transcript texts count these, so a cut never splits an emoji with
// its skin tone or a letter from its combining marks.
//
//   auto head = firstGraphemes(text, 160);
//   std::string shown = head.cut ? head.text + "…" : head.text;
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velinto::transcript {

struct GraphemePrefix {
  std::string text;  // the first n clusters, bytes as given
  bool cut = false;  // the text had more
};

GraphemePrefix firstGraphemes(std::string_view text, std::size_t n);

// Unicode white space (spaces of every width, line and paragraph separators, NBSP).
bool isWhiteSpace(char32_t c);

}  // namespace velinto::transcript
