// Trimming by the Unicode White_Space property (tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), and the line
// transform of the trimmed-boundary strategy of fuzzy text matching.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brisel::store {

// The text without Unicode white space at either end (a view into `text`).
std::string_view trim_white_space(std::string_view text);

// The lines copied in order, with the first and the last line trimmed at both ends
// (a single line is trimmed once); lines in between stay as they are.
std::vector<std::string> strip_boundary(const std::vector<std::string_view>& lines);

}  // namespace brisel::store
