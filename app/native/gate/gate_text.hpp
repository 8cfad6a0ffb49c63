// Text measures of the input gate: lengths, prefixes and caps count user-perceived
// characters (extended grapheme clusters, by ICU's break iterator), and trimming drops
// Unicode white space and line breaks.
//
//   std::string preview = gate::firstCharacters(text, 64);   // an emoji with its skin tone stays whole
//   if (gate::characterCount(text) > 2000) bypass();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velinto::native::gate {

std::int64_t characterCount(std::string_view text);
// The first `n` characters, the bytes as given; the whole text when it is shorter.
std::string firstCharacters(std::string_view text, std::int64_t n);
// Without leading and trailing white space and line breaks.
std::string trimmed(std::string_view text);
bool isWhiteSpace(char32_t c);
// Milliseconds since 1970 as journal entries carry them: rounded, halves away from zero.
std::int64_t nowMillis();

}  // namespace velinto::native::gate
