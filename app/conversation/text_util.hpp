// Small text helpers of the projection: trimming, case, UTF-8 aware cutting, and the
// plain one-line sidebar text that navigation titles use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velinto::conversation {

// Trims spaces, tabs, line feeds, carriage returns, vertical tabs and form feeds.
std::string trimmed(std::string_view s);
std::string lowercased(std::string_view s);
std::string uppercased(std::string_view s);
// Number of characters (code points) in UTF-8 text.
std::size_t charCount(std::string_view s);
// The first n characters (code points) of UTF-8 text.
std::string firstChars(std::string_view s, std::size_t n);
// Invalid or cut UTF-8 sequences replaced by U+FFFD.
std::string utf8Repaired(std::string_view bytes);

// A plain one-line text of at most maxChars characters: code fences, image and link
// markup, attachment markers, heading and list markers and table bars removed, white
// space collapsed. A longer text is cut to maxChars characters and marked with "…".
std::string plainSidebarText(std::string_view text, std::size_t maxChars);

}  // namespace velinto::conversation
