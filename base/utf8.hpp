// Well-formed UTF-8: reading, checking and writing scalar values.
//
//   if (!base::utf8::is_valid(bytes)) return error("not UTF-8");
//   std::string shown = base::utf8::lossy(child_stderr);   // bad bytes become U+FFFD
//   base::utf8::append(out, 0x1F600);
//
// Well-formed means no overlong forms, no surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF and no truncated sequences.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::utf8 {

// Decodes the scalar value that starts at `i` and moves `i` past it; none, with `i`
// unmoved, when no well-formed sequence starts there.
std::optional<char32_t> decode(std::string_view text, size_t& i);

bool is_valid(std::string_view text);

// The text with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

// The text up to its `n`-th character: a character starts at every byte that is not a
// continuation byte (10xxxxxx), so a cut never splits a well-formed sequence.
std::string first_chars(std::string_view text, size_t n);

// Appends the encoding of a scalar value (callers pass at most U+10FFFF).
void append(std::string& out, char32_t cp);

}  // namespace base::utf8
