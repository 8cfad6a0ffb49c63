// Small UTF-8 helpers shared by the skill parsers: the count of Unicode scalar values and
// full lower-casing for case-insensitive path comparisons (validity is base::utf8's).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::skills {

// The number of scalar values of well-formed UTF-8 text.
size_t utf8_scalar_count(std::string_view text);
// Lower-cases every scalar value by the Unicode case mapping; none when the text is not
// UTF-8.
std::optional<std::string> utf8_lowercase(std::string_view text);

}  // namespace brisel::skills
