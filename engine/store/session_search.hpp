#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisel::store {

// The content itself when it fits in `limit` bytes; else a window around the first
// case-insensitive match between "..." markers, or the first `limit` bytes and "...".
// Never splits a UTF-8 character.
std::string session_snippet(std::string_view content, std::string_view query, size_t limit);

}  // namespace brisel::store
